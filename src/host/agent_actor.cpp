/*
 * Runs one agent as an actor and gives callers a handle that turns mailbox messages into awaited
 * replies. A query makes a oneshot channel, posts the sender inside the message and waits on the
 * receiver; the handler answers from the actor's own copy of the agent. Two mutex-guarded objects
 * live beside the actor: the source its factory builds from, which a reload updates, and the life
 * record, which carries the stop request and the end of the actor to anyone waiting.
 */
#include "host/agent_actor.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include "host/prompt_blocks.hpp"
#include "runtime/error.hpp"

namespace kelvo::host {

IdentitySnapshot identity_of(const LoadedAgent& agent) {
  return IdentitySnapshot{agent.agent_id, agent.model, agent.persona_identity()};
}

StatusSnapshot status_of(const LoadedAgent& agent) {
  IdentitySnapshot id = identity_of(agent);
  return StatusSnapshot{std::move(id.agent_id),
                        std::move(id.model),
                        std::move(id.persona_identity),
                        static_cast<std::uint64_t>(agent.rules.size()),
                        static_cast<std::uint64_t>(agent.memory_facts.size()),
                        static_cast<std::uint64_t>(agent.user_profile.size()),
                        static_cast<std::uint64_t>(agent.skill_count())};
}

// Returns a copy made under the lock, so a rebuilt actor owns its agent and a later replace()
// cannot change it underneath.
LoadedAgent AgentSource::latest() const {
  std::lock_guard lock(m_);
  return latest_;
}

void AgentSource::replace(LoadedAgent agent) {
  {
    std::lock_guard lock(m_);
    std::swap(latest_, agent);
  }
  // `agent` now holds the old one, released outside the lock.
}

void AgentLife::request_stop() noexcept {
  std::lock_guard lock(m_);
  stop_requested_ = true;
}

bool AgentLife::stop_requested() const noexcept {
  std::lock_guard lock(m_);
  return stop_requested_;
}

bool AgentLife::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

// The test of ended_ and the registration of the waiter share one lock. Otherwise mark_ended()
// could run between them and leave this waiter without a wake-up. The lock is released before the
// co_await, since a mutex held across a suspension would block mark_ended() itself.
Task<void> AgentLife::wait_ended() {
  std::optional<runtime::oneshot::Receiver<bool>> rx;
  {
    std::lock_guard lock(m_);
    if (ended_) co_return;
    auto [tx, r] = runtime::oneshot::channel<bool>();
    waiters_.push_back(std::move(tx));
    rx.emplace(std::move(r));
  }
  auto got = co_await rx->recv();
  // A closed channel counts as the end too, so losing the sender completes the wait normally.
  // Other errors are thrown.
  if (!got && got.error() != runtime::runtime_errc::closed) throw boost::system::system_error(got.error());
}

void AgentLife::mark_ended() {
  std::vector<runtime::oneshot::Sender<bool>> wake;
  {
    std::lock_guard lock(m_);
    ended_ = true;
    // The waiters are taken out under the lock and woken after it is released, so a resumed waiter
    // can call back into this object without deadlock. clear() puts the moved-from vector into a
    // known empty state.
    wake = std::move(waiters_);
    waiters_.clear();
  }
  for (auto& w : wake) (void)w.send(true);
}

namespace {

// Held only by the actor's factory, which the cell owns: it goes when the cell goes, after
// the actor has left the system registry and released its value.
class EndNotice {
 public:
  explicit EndNotice(std::function<void()> on_end) : on_end_(std::move(on_end)) {}
  // A copy would run the callback a second time from its own destructor.
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    if (!on_end_) return;
    try {
      on_end_();
    } catch (...) {
      // Bookkeeping only; a destructor must not throw.
    }
  }

 private:
  std::function<void()> on_end_;
};

}  // namespace

AgentHostActor::AgentHostActor(LoadedAgent agent, std::shared_ptr<AgentSource> source)
    : agent_(std::move(agent)), source_(std::move(source)) {}

Task<void> AgentHostActor::handle(actor::ActorContext<AgentHostMsg>&, AgentHostMsg message) {
  // A caller that stopped waiting is not an error: send() then just releases the value.
  if (auto* m = std::get_if<AgentHostMsg::Identify>(&message.body)) {
    (void)m->reply.send(identity_of(agent_));
  } else if (auto* m = std::get_if<AgentHostMsg::Status>(&message.body)) {
    (void)m->reply.send(status_of(agent_));
  } else if (auto* m = std::get_if<AgentHostMsg::Preview>(&message.body)) {
    (void)m->reply.send(render_chat_preview(agent_, m->user_message));
  } else if (auto* m = std::get_if<AgentHostMsg::Reload>(&message.body)) {
    if (m->agent) {
      // The source gets a copy before the original is moved into agent_. In the opposite order it
      // would store a moved-from agent, and the next restart would build from that. A Reload
      // holding a null pointer changes nothing.
      if (source_) source_->replace(*m->agent);
      agent_ = std::move(*m->agent);
    }
  }
  co_return;
}

actor::Props<AgentHostActor> AgentHostActor::props(std::shared_ptr<AgentSource> source, std::function<void()> on_end) {
  // Shared ownership lets copies of the factory hold the one notice, whose callback runs when the
  // last of them is destroyed.
  auto notice = std::make_shared<EndNotice>(std::move(on_end));
  return actor::Props<AgentHostActor>([source = std::move(source), notice = std::move(notice)] {
    // Each build asks for the latest agent at that moment, not at the time props() was called.
    // `source` is dereferenced here, so it must not be null, although the constructor accepts a
    // null one.
    return std::make_unique<AgentHostActor>(source->latest(), source);
  });
}

// A missing life record is replaced by a fresh one, so stop() and stop_requested() can dereference
// it without a test.
AgentHandle::AgentHandle(std::string agent_id, actor::ActorRef<AgentHostMsg> ref, std::shared_ptr<AgentLife> life)
    : agent_id_(std::move(agent_id)),
      ref_(std::move(ref)),
      life_(life ? std::move(life) : std::make_shared<AgentLife>()) {}

HostError AgentHandle::dropped() const {
  return HostError::message(HostErrorKind::ActorSystem, fmt::format("agent {} dropped before reply", agent_id_));
}

// `self` is a copy: the request must not depend on the handle it was made from staying alive.
template <class T, class Make>
Task<Result<T>> AgentHandle::ask(AgentHandle self, Make make) {
  auto [tx, rx] = runtime::oneshot::channel<T>();
  self.ref_.tell(AgentHostMsg{make(std::move(tx))});
  // The sender travels inside the message. If the message is destroyed unanswered, the channel
  // closes and the wait ends with the dropped error rather than hanging.
  auto got = co_await rx.recv();
  if (got) co_return std::move(*got);
  if (got.error() == runtime::runtime_errc::closed) co_return self.dropped();
  throw boost::system::system_error(got.error());  // cancelled: unwind like any Asio wait
}

Task<Result<IdentitySnapshot>> AgentHandle::identify() const {
  return ask<IdentitySnapshot>(*this, [](runtime::oneshot::Sender<IdentitySnapshot> tx) {
    return AgentHostMsg::Identify{std::move(tx)};
  });
}

Task<Result<StatusSnapshot>> AgentHandle::status() const {
  return ask<StatusSnapshot>(
      *this, [](runtime::oneshot::Sender<StatusSnapshot> tx) { return AgentHostMsg::Status{std::move(tx)}; });
}

Task<Result<std::string>> AgentHandle::preview(std::string user_message) const {
  // The lambda is mutable so that it can move the text out, which is sound because ask() calls it
  // exactly once.
  return ask<std::string>(*this, [text = std::move(user_message)](runtime::oneshot::Sender<std::string> tx) mutable {
    return AgentHostMsg::Preview{std::move(text), std::move(tx)};
  });
}

void AgentHandle::stop() const {
  // The flag is set before the actor is told to stop, so whoever sees the effect of this call
  // already finds stop_requested() true.
  life_->request_stop();
  ref_.stop();
}

}  // namespace kelvo::host
