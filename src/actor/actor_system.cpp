/*
 * Carries the system's life from creation to termination, plus the two hooks through which
 * references and cells report back over a weak link. Cells start through launch, and terminate
 * walks the registry, posts a Stop to each inbox and waits for each to finish. An ending top-level
 * actor takes itself out of that same registry in leave_system. Observer and listener are copied
 * out under their locks and called after release.
 */
#include "actor/actor_system.hpp"

#include <fmt/format.h>

#include <boost/throw_exception.hpp>

#include "runtime/spawn.hpp"

namespace kelvo::actor {

std::string SpawnError::message() const {
  return fmt::format("top-level actor name `{}` already taken", name_);
}

// Catch sites see a std::runtime_error holding only the text; the Kind and the name do not travel
// separately.
void throw_exception_from_error(const SpawnError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

std::shared_ptr<ActorSystem> ActorSystem::create(std::string name, boost::asio::any_io_executor executor,
                                                 std::shared_ptr<ActorScheduler> scheduler) {
  executor = runtime::detail::base_executor(executor);
  // Must precede the moves below: the default timers take a copy of the same executor the cells
  // will run on.
  if (!scheduler) scheduler = std::make_shared<TimerScheduler>(executor);
  return std::shared_ptr<ActorSystem>(new ActorSystem(std::move(name), std::move(executor), std::move(scheduler)));
}

// address_ is built from the member name_, not the moved-from parameter, so name_ has to stay
// declared before address_.
ActorSystem::ActorSystem(std::string name, boost::asio::any_io_executor executor,
                         std::shared_ptr<ActorScheduler> scheduler)
    : name_(std::move(name)),
      address_(ActorAddress::local(name_)),
      executor_(std::move(executor)),
      scheduler_(std::move(scheduler)) {}

ActorSystem::~ActorSystem() = default;

void ActorSystem::launch(Task<void> cell) {
  runtime::spawn_with_locals(executor_, runtime::TaskLocals{}, std::move(cell)).detach();
}

Task<void> ActorSystem::terminate() {
  std::vector<std::shared_ptr<detail::InboxBase>> stopping;
  {
    // Only the posting happens under the lock. Waiting under it would deadlock, since a stopping
    // actor needs this lock in leave_system.
    std::lock_guard lock(registry_mutex_);
    stopping.reserve(registry_.size());
    for (auto& [name, entry] : registry_) {
      // A closed queue is skipped for the Stop, but its actor is still waited for.
      (void)entry.inbox->post_system(SystemMessage::Stop{});
      stopping.push_back(entry.inbox);
    }
  }
  // Every Stop is already posted, so waiting in turn lasts about as long as the slowest actor. The
  // shared pointers keep inboxes alive after their registry entries go.
  for (auto& inbox : stopping) {
    auto finished = detail::InboxBase::wait_finished(inbox);
    if (!co_await std::move(finished)) co_return;  // cancelled: the system is not marked terminated
  }
  std::vector<std::shared_ptr<runtime::detail::Waiter<runtime::detail::Wake>>> waiters;
  {
    // Setting the flag and emptying the list in one locked step means a waiter either sees the
    // flag or is in the list.
    std::lock_guard lock(terminated_mutex_);
    terminated_ = true;
    waiters = termination_waiters_.take_all();
  }
  runtime::detail::wake_all(waiters, [] { return runtime::detail::Wake{}; });
}

bool ActorSystem::is_terminated() const {
  std::lock_guard lock(terminated_mutex_);
  return terminated_;
}

Task<bool> ActorSystem::when_terminated() {
  // Held in the coroutine frame, this keeps the system, its mutex and its wait list alive during
  // the wait.
  auto self = shared_from_this();
  runtime::detail::Wake w = co_await runtime::detail::park<runtime::detail::Wake>(
      self, terminated_mutex_, termination_waiters_, [s = self.get()]() -> std::optional<runtime::detail::Wake> {
        if (s->terminated_) return runtime::detail::Wake{};
        return std::nullopt;
      });
  co_return !w.ec;
}

void ActorSystem::set_observer(std::shared_ptr<SystemObserver> observer) {
  std::unique_lock lock(observer_mutex_);
  observer_.swap(observer);
  lock.unlock();  // the old observer is released unlocked
}

void ActorSystem::set_dead_letter_listener(std::shared_ptr<DeadLetterListener> listener) {
  std::unique_lock lock(dead_letters_mutex_);
  // After the swap the parameter owns the old listener, which therefore drops its reference only
  // after the unlock.
  dead_letters_.swap(listener);
  lock.unlock();
}

std::shared_ptr<SystemObserver> ActorSystem::observer() const {
  std::shared_lock lock(observer_mutex_);
  return observer_;
}

std::shared_ptr<DeadLetterListener> ActorSystem::dead_letter_listener() const {
  std::shared_lock lock(dead_letters_mutex_);
  return dead_letters_;
}

namespace detail {

void report_dead_letter(const std::weak_ptr<ActorSystem>& system, const ActorPath& recipient,
                        const std::optional<ActorPath>& sender, std::string_view message_type) {
  auto sys = system.lock();
  if (!sys) return;
  // The local shared pointer keeps the listener alive through the call even if it is replaced
  // meanwhile.
  if (auto listener = sys->dead_letter_listener()) listener->on_dead_letter(recipient, sender, message_type);
}

void leave_system(const std::weak_ptr<ActorSystem>& system, const ActorPath& path, const InboxBase* inbox) {
  auto sys = system.lock();
  if (!sys) return;
  const auto& elements = path.elements();
  // A path with elements user, w1 qualifies; user, w1, x has three and goes straight to the stop
  // notice.
  if (elements.size() == 2 && elements[0] == "user") {
    RegistryEntry removed;  // released unlocked
    {
      std::lock_guard lock(sys->registry_mutex_);
      auto it = sys->registry_.find(elements[1]);
      if (it != sys->registry_.end() && it->second.inbox.get() == inbox && it->second.path == path) {
        removed = std::move(it->second);
        sys->registry_.erase(it);
      }
    }
  }
  if (auto o = sys->observer()) o->on_stop(path);
}

}  // namespace detail
}  // namespace kelvo::actor
