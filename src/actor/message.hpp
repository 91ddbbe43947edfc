#pragma once
// What travels to an actor: envelopes of user messages on its mailbox, and control messages
// on its system queue; and the untyped reference through which control messages are sent.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "actor/path.hpp"

namespace kelvo::actor {

class SystemMessage;

namespace detail {
// The part of a reference that does not depend on the message type: the path, and the
// control-message operation. Every reference kind implements it.
class RefCore {
 public:
  explicit RefCore(ActorPath path) : path_(std::move(path)) {}
  virtual ~RefCore() = default;
  RefCore(const RefCore&) = delete;
  RefCore& operator=(const RefCore&) = delete;

  const ActorPath& path() const noexcept { return path_; }
  // Hands a control message on. False when the actor's system queue is closed (the message
  // is then dropped); a forwarding reference always passes it to its sink.
  virtual bool send_system(SystemMessage message) const = 0;

 private:
  ActorPath path_;
};
}  // namespace detail

// A reference to an actor of any message type: what a watcher or a sender is known by. Copies
// share one record. Two references to one actor may be different records; compare their
// paths to tell whether they name the same actor.
class AnyActorRef {
 public:
  explicit AnyActorRef(std::shared_ptr<const detail::RefCore> core) : core_(std::move(core)) {}

  const ActorPath& path() const noexcept { return core_->path(); }
  // Asks the actor to stop; never blocks, never fails.
  void stop() const;
  // Posts a control message (see SystemMessage); false when the actor's system queue is
  // already closed. Never blocks.
  bool send_system(SystemMessage message) const;

 private:
  std::shared_ptr<const detail::RefCore> core_;
};

// A control message, handled by the actor's cell before any waiting envelope.
class SystemMessage {
 public:
  struct Stop {};
  struct Restart {};
  // A watched actor ended.
  struct Terminated {
    ActorPath path;
  };
  // `watcher` wants a Terminated notice when this actor ends.
  struct Watch {
    AnyActorRef watcher;
  };
  // Forget the watcher with this path.
  struct Unwatch {
    ActorPath watcher;
  };
  struct ReceiveTimeout {};
  struct ChildFailed {
    std::string child;
    std::string error;
  };

  using Kind = std::variant<Stop, Restart, Terminated, Watch, Unwatch, ReceiveTimeout, ChildFailed>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  SystemMessage(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: a message is built from its kind

  const Kind& kind() const noexcept { return kind_; }
  Kind& kind() noexcept { return kind_; }
  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(kind_);
  }

 private:
  Kind kind_;
};

inline void AnyActorRef::stop() const { (void)core_->send_system(SystemMessage::Stop{}); }
inline bool AnyActorRef::send_system(SystemMessage message) const { return core_->send_system(std::move(message)); }

// A user message on its way, with the reference of whoever sent it (empty for a plain tell).
template <class M>
struct Envelope {
  M message;
  std::optional<AnyActorRef> sender;
};

}  // namespace kelvo::actor
