#pragma once
// What a handler receives with each message: its own path and reference, its system, the
// sender of the envelope in hand, and its death-watch state.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "actor/actor_ref.hpp"
#include "actor/message.hpp"
#include "actor/path.hpp"

namespace kelvo::actor {

template <class M>
class ActorCell;

// A registered actor as its parent or system knows it: its path and its system queue.
struct RegistryEntry {
  ActorPath path;
  std::shared_ptr<detail::InboxBase> inbox;
};

template <class M>
class ActorContext {
 public:
  ActorContext(ActorPath path, ActorRef<M> self, std::weak_ptr<ActorSystem> system)
      : path_(std::move(path)), self_(std::move(self)), system_(std::move(system)) {}
  ActorContext(const ActorContext&) = delete;
  ActorContext& operator=(const ActorContext&) = delete;

  const ActorPath& path() const noexcept { return path_; }
  const ActorRef<M>& self() const noexcept { return self_; }
  // The system, or null once its last holder let it go.
  std::shared_ptr<ActorSystem> system() const { return system_.lock(); }
  // Who sent the envelope in hand; empty for a plain tell and outside the handler.
  const std::optional<AnyActorRef>& sender() const noexcept { return current_sender_; }
  bool stopping() const noexcept { return stopping_; }

  // Asks `target` to send this actor a Terminated notice when it ends; an actor that has
  // already ended sends it at once (the notice is queued here on the spot).
  void watch(const AnyActorRef& target) {
    watching_.insert(target.path());
    if (!target.send_system(SystemMessage::Watch{self_.untyped()}))
      (void)self_.send_system(SystemMessage::Terminated{target.path()});
  }
  // Forgets `target`; a notice already on its way may still arrive.
  void unwatch(const AnyActorRef& target) {
    watching_.erase(target.path());
    (void)target.send_system(SystemMessage::Unwatch{path_});
  }
  const std::unordered_set<ActorPath>& watching() const noexcept { return watching_; }
  // Whoever is told when this actor ends, one reference per path, in the order they came.
  const std::vector<AnyActorRef>& watchers() const noexcept { return watchers_; }

  // When set, the cell also wakes after this much idle time (a ReceiveTimeout, which changes
  // nothing by itself).
  void set_receive_timeout(std::optional<std::chrono::steady_clock::duration> d) { receive_timeout_ = d; }
  std::optional<std::chrono::steady_clock::duration> receive_timeout() const noexcept { return receive_timeout_; }

  const std::map<std::string, RegistryEntry>& children() const noexcept { return children_; }

 private:
  friend class ActorCell<M>;

  bool add_watcher(AnyActorRef watcher) {
    for (const auto& w : watchers_)
      if (w.path() == watcher.path()) return false;
    watchers_.push_back(std::move(watcher));
    return true;
  }
  void remove_watcher(const ActorPath& path) {
    std::erase_if(watchers_, [&](const AnyActorRef& w) { return w.path() == path; });
  }

  ActorPath path_;
  ActorRef<M> self_;
  std::weak_ptr<ActorSystem> system_;
  std::map<std::string, RegistryEntry> children_;
  std::unordered_set<ActorPath> watching_;
  std::vector<AnyActorRef> watchers_;
  std::optional<AnyActorRef> current_sender_;
  std::optional<std::chrono::steady_clock::duration> receive_timeout_;
  bool stopping_ = false;
};

}  // namespace kelvo::actor
