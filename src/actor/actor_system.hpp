#pragma once
// The actor system: names actors, starts each as a task with its own cell, keeps the registry
// of top-level actors (under the fixed segment "user") and stops them all on terminate.
//
//   auto system = ActorSystem::create("kelvo-host-h", runtime.executor());
//   auto ref = system->spawn_top_level(Props<Worker>([] { return std::make_unique<Worker>(); }), "w1");
//   if (!ref) ...;                     // ref.error().message(): "top-level actor name `w1` already taken"
//   ref->tell(Msg{});
//   co_await system->terminate();      // every registered actor has finished its stop sequence
//
// Locking contract:
//   - The registry lock is held from a spawn's name check to its insert, so two spawns of one
//     name cannot both succeed. The spawn notice of the observer runs under it (after the
//     observer's own read lock, always in that order), so an observer must not spawn.
//   - A stopping actor takes the registry lock to leave it, releases it, and only then calls
//     the observer's stop notice, with no lock held.
//   - The dead-letter listener and the observer are read under their own read-write locks,
//     which are never held while they are called (a listener may tell, stop, or replace
//     itself; a call that began before a replacement may still reach the old one).
//   - No lock of the system is ever held while actor code runs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "actor/actor.hpp"
#include "actor/actor_cell.hpp"
#include "actor/actor_context.hpp"
#include "actor/actor_ref.hpp"
#include "actor/mailbox.hpp"
#include "actor/path.hpp"
#include "actor/scheduler.hpp"
#include "actor/type_name.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/task.hpp"

namespace kelvo::actor {

// Told when a top-level actor is spawned and when any actor stops. Called from any thread.
class SystemObserver {
 public:
  virtual ~SystemObserver() = default;
  virtual void on_spawn(const ActorPath& path, const ActorPath& parent, std::string_view actor_type) = 0;
  virtual void on_stop(const ActorPath& path) = 0;
};

// Told of every message that could not be delivered. Called from any thread.
class DeadLetterListener {
 public:
  virtual ~DeadLetterListener() = default;
  virtual void on_dead_letter(const ActorPath& recipient, const std::optional<ActorPath>& sender,
                              std::string_view message_type) = 0;
};

class SpawnError {
 public:
  enum class Kind : std::uint8_t { NameTaken };

  static SpawnError name_taken(std::string name) { return SpawnError(Kind::NameTaken, std::move(name)); }
  SpawnError() = default;

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  // "top-level actor name `{}` already taken".
  std::string message() const;

  friend bool operator==(const SpawnError&, const SpawnError&) = default;

 private:
  SpawnError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_ = Kind::NameTaken;
  std::string name_;
};

// Lets result<T, SpawnError>::value() throw like result<T>::value() does.
[[noreturn]] void throw_exception_from_error(const SpawnError& e, const boost::source_location& loc);

template <class M>
using SpawnResult = boost::system::result<ActorRef<M>, SpawnError>;

class ActorSystem : public std::enable_shared_from_this<ActorSystem> {
 public:
  // A system named `name` whose actors and timers run on `executor`, with the timer scheduler
  // on the same executor (or `scheduler` when given), no observer and no dead-letter listener.
  static std::shared_ptr<ActorSystem> create(std::string name, boost::asio::any_io_executor executor,
                                             std::shared_ptr<ActorScheduler> scheduler = nullptr);

  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;
  ~ActorSystem();

  const std::string& name() const noexcept { return name_; }
  const ActorAddress& address() const noexcept { return address_; }
  // The system's address with no elements.
  ActorPath root_path() const { return ActorPath::root(address_); }
  // The parent of every top-level actor: the root's child "user".
  ActorPath user_path() const { return root_path().child("user"); }
  const std::shared_ptr<ActorScheduler>& scheduler() const noexcept { return scheduler_; }

  // Starts an actor built from `props` under "user" as `name` and returns its reference, or
  // NameTaken (no task started, nothing changed) while a live top-level actor has that name.
  // The actor is built on its own task; this returns at once. Callable from any thread.
  template <class A>
  SpawnResult<typename A::Message> spawn_top_level(Props<A> props, std::string name);

  // Stops every registered actor and waits until each has finished its stop sequence, then
  // marks the system terminated and wakes whoever waits for that. An actor whose handler never
  // returns keeps this waiting: bound it with runtime::timeout when that matters. Spawning
  // afterwards is not prevented.
  Task<void> terminate();
  bool is_terminated() const;
  // Completes once terminate has finished (at once if it has): true, or false when the wait
  // was cancelled first.
  Task<bool> when_terminated();

  // Installs (or, with null, removes) the observer / the dead-letter listener.
  void set_observer(std::shared_ptr<SystemObserver> observer);
  void set_dead_letter_listener(std::shared_ptr<DeadLetterListener> listener);

 private:
  friend void detail::report_dead_letter(const std::weak_ptr<ActorSystem>&, const ActorPath&,
                                         const std::optional<ActorPath>&, std::string_view);
  friend void detail::leave_system(const std::weak_ptr<ActorSystem>&, const ActorPath&, const detail::InboxBase*);

  ActorSystem(std::string name, boost::asio::any_io_executor executor, std::shared_ptr<ActorScheduler> scheduler);

  // Starts a cell's task on the system's executor, detached, with no task-local values: an
  // actor outlives whoever spawned it and must not carry that caller's context.
  void launch(Task<void> cell);
  std::shared_ptr<SystemObserver> observer() const;
  std::shared_ptr<DeadLetterListener> dead_letter_listener() const;

  const std::string name_;
  const ActorAddress address_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<ActorScheduler> scheduler_;

  std::mutex registry_mutex_;
  std::map<std::string, RegistryEntry, std::less<>> registry_;

  mutable std::shared_mutex observer_mutex_;
  std::shared_ptr<SystemObserver> observer_;
  mutable std::shared_mutex dead_letters_mutex_;
  std::shared_ptr<DeadLetterListener> dead_letters_;

  mutable std::mutex terminated_mutex_;
  bool terminated_ = false;
  runtime::detail::WaitList<runtime::detail::Wake> termination_waiters_;
};

template <class A>
SpawnResult<typename A::Message> ActorSystem::spawn_top_level(Props<A> props, std::string name) {
  using M = typename A::Message;
  static_assert(std::is_base_of_v<Actor<M>, A>, "an actor type derives from Actor<its Message>");
  ActorPath parent = user_path();
  ActorPath path = parent.child(name);

  std::lock_guard lock(registry_mutex_);
  if (registry_.find(name) != registry_.end()) return SpawnError::name_taken(std::move(name));

  auto mailbox = std::make_shared<detail::Mailbox<M>>();
  ActorRef<M> ref = ActorRef<M>::local(path, mailbox, weak_from_this());
  typename ActorCell<M>::Factory factory = [f = std::move(props.factory)]() -> std::unique_ptr<Actor<M>> {
    return f();
  };
  auto cell = std::make_unique<ActorCell<M>>(std::move(factory), std::move(props.supervisor_strategy), path, mailbox,
                                             ref, weak_from_this());
  launch(ActorCell<M>::run(std::move(cell)));
  if (auto o = observer()) o->on_spawn(path, parent, type_name<A>());
  registry_.emplace(std::move(name), RegistryEntry{std::move(path), std::move(mailbox)});
  return ref;
}

}  // namespace kelvo::actor
