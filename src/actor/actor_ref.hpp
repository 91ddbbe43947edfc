#pragma once
// References: the cheap, copyable handle through which anyone sends an actor messages or
// stops it, from any thread, any number of times, through any copy. Neither operation blocks
// or fails towards the caller.
//
//   ActorRef<Msg> ref = system->spawn_top_level(props, "worker").value();
//   ref.tell(Msg{...});   // queued, or a dead letter once the actor has ended
//   ref.stop();           // the actor stops after the message in hand
//
// A local reference writes straight into the actor's queues. A forwarding reference hands
// everything to a sink of the caller's (an adapter, a test double).
//
// A message that cannot be delivered (the actor has ended) is released at once, so a reply
// channel inside it closes and whoever waits on that reply learns that none will come; the
// system's dead-letter listener, if one is installed, then hears of it.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "actor/detail/system_link.hpp"
#include "actor/mailbox.hpp"
#include "actor/message.hpp"
#include "actor/path.hpp"
#include "actor/type_name.hpp"

namespace kelvo::actor {

template <class M>
class ActorRef;

// Where a forwarding reference delivers. Both operations may be called from any thread.
template <class M>
class ForwardingSink {
 public:
  virtual ~ForwardingSink() = default;
  virtual void accept(Envelope<M> envelope) = 0;
  virtual void accept_system(SystemMessage message) = 0;
};

namespace detail {

template <class M>
class RefRecord : public RefCore {
 public:
  using RefCore::RefCore;
  virtual void tell(M message) const = 0;
};

template <class M>
class LocalRecord final : public RefRecord<M> {
 public:
  LocalRecord(ActorPath path, std::shared_ptr<Mailbox<M>> mailbox, std::weak_ptr<ActorSystem> system)
      : RefRecord<M>(std::move(path)), mailbox_(std::move(mailbox)), system_(std::move(system)) {}

  void tell(M message) const override {
    std::optional<Envelope<M>> envelope(Envelope<M>{std::move(message), std::nullopt});
    if (mailbox_->post(*envelope)) return;
    envelope.reset();  // released before anyone hears of it
    report_dead_letter(system_, this->path(), std::nullopt, type_name<M>());
  }

  bool send_system(SystemMessage message) const override { return mailbox_->post_system(std::move(message)); }

 private:
  std::shared_ptr<Mailbox<M>> mailbox_;
  std::weak_ptr<ActorSystem> system_;
};

template <class M>
class ForwardingRecord final : public RefRecord<M> {
 public:
  using Wrap = std::function<Envelope<M>(M, std::optional<AnyActorRef>)>;
  ForwardingRecord(ActorPath path, Wrap wrap, std::shared_ptr<ForwardingSink<M>> sink)
      : RefRecord<M>(std::move(path)), wrap_(std::move(wrap)), sink_(std::move(sink)) {}

  void tell(M message) const override { sink_->accept(wrap_(std::move(message), std::nullopt)); }
  bool send_system(SystemMessage message) const override {
    sink_->accept_system(std::move(message));
    return true;
  }

 private:
  Wrap wrap_;
  std::shared_ptr<ForwardingSink<M>> sink_;
};

}  // namespace detail

template <class M>
class ActorRef {
 public:
  using Message = M;
  using Wrap = typename detail::ForwardingRecord<M>::Wrap;

  // A reference that hands every message to `sink`, wrapped into an envelope by `wrap`, and
  // every control message straight to it. Like the sink, `wrap` may be called from any thread.
  static ActorRef forwarding(ActorPath path, Wrap wrap, std::shared_ptr<ForwardingSink<M>> sink) {
    return ActorRef(std::make_shared<detail::ForwardingRecord<M>>(std::move(path), std::move(wrap), std::move(sink)));
  }

  const ActorPath& path() const noexcept { return record_->path(); }

  // Hands the message to the actor (see the header comment for what happens after its end).
  void tell(M message) const { record_->tell(std::move(message)); }
  // Asks the actor to stop; harmless when repeated or after the actor ended.
  void stop() const { (void)record_->send_system(SystemMessage::Stop{}); }
  // Posts a control message; false when the actor's system queue is already closed.
  bool send_system(SystemMessage message) const { return record_->send_system(std::move(message)); }

  AnyActorRef untyped() const { return AnyActorRef(record_); }
  operator AnyActorRef() const { return untyped(); }  // NOLINT: every reference is an untyped one

 private:
  friend class ActorSystem;
  explicit ActorRef(std::shared_ptr<const detail::RefRecord<M>> record) : record_(std::move(record)) {}

  static ActorRef local(ActorPath path, std::shared_ptr<detail::Mailbox<M>> mailbox, std::weak_ptr<ActorSystem> system) {
    return ActorRef(std::make_shared<detail::LocalRecord<M>>(std::move(path), std::move(mailbox), std::move(system)));
  }

  std::shared_ptr<const detail::RefRecord<M>> record_;
};

}  // namespace kelvo::actor
