/*
 * Runs sandboxes on one backend and broadcasts their lifecycle events. Long-lived sandboxes are
 * created or forked under a concurrency limit, registered in the live map, looked up there by id
 * for each operation, and removed by destroy. A one-shot run instead owns its sandbox from
 * creation to destruction and stays outside both the map and the limit. The live counter and the
 * map move together: a slot is reserved before the backend works, handed over on registration and
 * given back by destroy. Cancellation can drop a coroutine frame at an await, so guards release
 * what the frame held.
 */
#include "sandbox_harness/harness.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/time.hpp"
#include "runtime/spawn.hpp"
#include "sandbox_core/mock.hpp"

namespace kelvo::sandbox {

// Ids leave in the order they were put in. A missing queue and an emptied one both yield nothing,
// since drained queues stay in the map.
std::optional<std::string> WarmPool::take(SandboxProfile profile) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(profile);
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  std::string id = std::move(it->second.front());
  it->second.pop_front();
  return id;
}

bool WarmPool::put(SandboxProfile profile, std::string id) {
  std::lock_guard lock(mutex_);
  auto& queue = queues_[profile];
  // The bound applies to each profile separately; with a bound of 0 nothing is ever accepted.
  if (queue.size() >= bound_) return false;
  queue.push_back(std::move(id));
  return true;
}

SandboxHarness::SandboxHarness(std::shared_ptr<SandboxBackend> backend, std::shared_ptr<SandboxScheduler> scheduler,
                               SandboxHarnessOptions options, runtime::broadcast::Sender<SandboxEvent> events)
    : backend_(std::move(backend)),
      scheduler_(std::move(scheduler)),
      options_(options),
      events_(std::move(events)),
      warm_pool_(options.warm_per_profile) {}

boost::system::result<std::shared_ptr<SandboxHarness>> SandboxHarness::create_harness(
    std::shared_ptr<SandboxBackend> backend, std::shared_ptr<SandboxScheduler> scheduler,
    SandboxHarnessOptions options) {
  auto channel = runtime::broadcast::channel<SandboxEvent>(options.event_capacity);
  if (!channel) return channel.error();
  // The creator's own receiver goes at once: events published while nobody subscribes are
  // discarded instead of kept for a reader that never comes.
  runtime::broadcast::Sender<SandboxEvent> sender = std::move(channel->first);
  { auto dropped = std::move(channel->second); }
  return std::make_shared<SandboxHarness>(std::move(backend), std::move(scheduler), options, std::move(sender));
}

std::shared_ptr<SandboxHarness> SandboxHarness::local_default() {
  return create_harness(std::make_shared<MockBackend>(), std::make_shared<BestFitScheduler>(), SandboxHarnessOptions{})
      .value();
}

// Auto has an empty required name and matches whatever backend is present. Asking for Docker on a
// harness whose backend is named "mock" gives NotSupported.
Result<void> SandboxHarness::check_backend(const SandboxBackendSel& selection) const {
  std::string_view required = required_backend_name(selection);
  if (required.empty() || backend_->name() == required) return {};
  return SandboxError::not_supported("requested sandbox backend is not available on this harness");
}

Result<LiveSlot> SandboxHarness::reserve_slot() {
  // Adding first and checking the old value keeps two concurrent callers from both taking the last
  // slot. With a limit of 2 and 2 live, the counter goes to 3, before is 2, and the request is
  // refused.
  const std::size_t before = live_counter_.fetch_add(1, std::memory_order_acq_rel);
  LiveSlot slot(&live_counter_);
  if (before >= options_.max_concurrent) {
    // Dropping the slot takes the one back.
    return SandboxError::budget(fmt::format("max concurrent sandboxes ({}) reached", options_.max_concurrent));
  }
  return slot;
}

// Clearing the slot's counter stops its destructor from giving the place back. From here on the
// matching decrement is the one in destroy.
void SandboxHarness::register_live(std::shared_ptr<SandboxHandle> handle, LiveSlot slot) {
  slot.counter_ = nullptr;  // kept until destroy
  std::string id = handle->info().id;
  // A replaced handle of the same id is dropped here, outside the shard lock.
  auto replaced = live_.insert(std::move(id), std::move(handle));
}

std::shared_ptr<SandboxHandle> SandboxHarness::get(const std::string& id) const {
  auto found = live_.find(id);
  if (!found) return nullptr;
  return std::move(*found);
}

// A child whose info carries no snapshot id gets a new one, so the Forked event has a snapshot in
// either case.
std::string SandboxHarness::fork_snapshot_label(const SandboxInfo& child) {
  return child.from_snapshot ? *child.from_snapshot : new_snapshot_id();
}

Task<Result<SandboxInfo>> SandboxHarness::create(SandboxSpec spec) {
  if (auto ok = check_backend(spec.backend); !ok) co_return ok.error();
  auto slot = reserve_slot();
  if (!slot) co_return slot.error();
  // Resolved here so that the backend receives concrete limits, with the heavy profiles' minimums
  // applied.
  spec.limits = resolve_limits(spec.profile, spec.limits);
  // Cancelled while the backend works: the slot goes back as this frame unwinds.
  auto made = co_await backend_->create(std::move(spec));
  if (!made) co_return made.error();
  std::shared_ptr<SandboxHandle> handle = std::move(*made);
  // Copied before the handle moves into the live map, because another caller may destroy the
  // sandbox as soon as it is registered.
  SandboxInfo info = handle->info();
  register_live(std::move(handle), std::move(*slot));
  // Published after registration, so a subscriber reacting to Created can already find the id.
  publish(SandboxEvent{events::Created{info.id, info.boot_ms, info.profile}});
  co_return info;
}

Task<Result<ExecResult>> SandboxHarness::exec(std::string id, ExecRequest request) {
  // This shared reference keeps the handle alive through the await even if destroy removes the id
  // from the map meanwhile.
  std::shared_ptr<SandboxHandle> handle = get(id);
  if (!handle) co_return SandboxError::not_found(std::move(id));
  publish(SandboxEvent{events::ExecStarted{id, request.language}});
  // A monotonic clock keeps the elapsed time right when the system clock is adjusted during the
  // run.
  const auto started = time::monotonic_now();
  Result<ExecResult> r = co_await handle->exec(std::move(request));
  if (!r) {
    publish(SandboxEvent{events::ExecError{id, r.error().to_string()}});
    co_return r;
  }
  publish(SandboxEvent{events::ExecEnded{id, r->exec_id, r->exit_code, time::elapsed_ms(started)}});
  co_return r;
}

Task<Result<std::string>> SandboxHarness::snapshot(std::string id) {
  std::shared_ptr<SandboxHandle> handle = get(id);
  if (!handle) co_return SandboxError::not_found(std::move(id));
  co_return co_await handle->snapshot();
}

Task<Result<SandboxInfo>> SandboxHarness::fork(std::string parent_id) {
  std::shared_ptr<SandboxHandle> parent = get(parent_id);
  if (!parent) co_return SandboxError::not_found(std::move(parent_id));
  // A fork counts against the same limit as a create, and the slot is taken before the backend
  // copies anything.
  auto slot = reserve_slot();
  if (!slot) co_return slot.error();
  auto made = co_await parent->fork();
  if (!made) co_return made.error();
  std::shared_ptr<SandboxHandle> child = std::move(*made);
  SandboxInfo info = child->info();
  register_live(std::move(child), std::move(*slot));
  publish(SandboxEvent{events::Forked{std::move(parent_id), info.id, fork_snapshot_label(info)}});
  co_return info;
}

Task<Result<void>> SandboxHarness::destroy(std::string id) {
  // Erasing first decides who destroys: a second caller with the same id finds nothing and gets
  // NotFound. The slot is also free before the backend finishes, and a backend error is returned
  // without a Destroyed event.
  auto removed = live_.erase(id);
  if (!removed) co_return SandboxError::not_found(std::move(id));
  live_counter_.fetch_sub(1, std::memory_order_acq_rel);
  std::shared_ptr<SandboxHandle> handle = std::move(*removed);
  Result<void> r = co_await handle->destroy();
  if (!r) co_return r;
  publish(SandboxEvent{events::Destroyed{std::move(id)}});
  co_return r;
}

namespace {

Task<void> destroy_unclaimed(std::shared_ptr<SandboxHarness> harness, std::string id) {
  // Gone already when someone attached the id and destroyed it meanwhile.
  (void)co_await harness->destroy(std::move(id));
}

}  // namespace

// A destructor cannot await, so the cleanup runs as a task of its own on the stored executor. An
// empty harness_ means there is nothing to destroy. The task takes over the shared harness
// pointer, which keeps the harness alive until the destroy is done.
PendingSandbox::~PendingSandbox() {
  if (!harness_) return;
  auto cleanup = runtime::spawn(executor_, destroy_unclaimed(std::move(harness_), std::move(id_)));
}

namespace {

// Takes the handle and the event sender by value because the run that owned them is already gone.
// The backend's result is ignored, so Destroyed is sent even if its destroy fails.
Task<void> destroy_abandoned(std::shared_ptr<SandboxHandle> handle, runtime::broadcast::Sender<SandboxEvent> events) {
  std::string id = handle->info().id;
  (void)co_await handle->destroy();
  events.send(SandboxEvent{events::Destroyed{std::move(id)}});
}

// The sandbox of a one-shot run while the run is in flight: when the run's frame goes
// without having destroyed it (the caller was cancelled), a task of its own destroys it.
class EphemeralSandbox {
 public:
  EphemeralSandbox(std::shared_ptr<SandboxHandle> handle, runtime::broadcast::Sender<SandboxEvent> events,
                   boost::asio::any_io_executor executor)
      : handle_(std::move(handle)), events_(std::move(events)), executor_(std::move(executor)) {}
  EphemeralSandbox(const EphemeralSandbox&) = delete;
  EphemeralSandbox& operator=(const EphemeralSandbox&) = delete;
  ~EphemeralSandbox() {
    // Null after release(), when the run has taken the cleanup on itself.
    if (!handle_) return;
    auto cleanup = runtime::spawn(executor_, destroy_abandoned(std::move(handle_), std::move(events_)));
  }

  SandboxHandle& operator*() const { return *handle_; }
  SandboxHandle* operator->() const { return handle_.get(); }
  // The run destroys it itself from here on.
  std::shared_ptr<SandboxHandle> release() { return std::move(handle_); }

 private:
  std::shared_ptr<SandboxHandle> handle_;
  runtime::broadcast::Sender<SandboxEvent> events_;
  boost::asio::any_io_executor executor_;
};

}  // namespace

Task<Result<ExecResult>> SandboxHarness::run(ExecRequest request, std::optional<SandboxProfile> profile) {
  const SandboxProfile chosen = profile.value_or(default_profile_for(request.language));
  SandboxSpec spec;
  spec.profile = chosen;
  if (auto ok = check_backend(spec.backend); !ok) co_return ok.error();
  // Checked before anything is created, so a mismatch costs no sandbox and publishes no event.
  if (!can_run(chosen, request.language)) co_return SandboxError::budget(cannot_run_text(chosen, request.language));
  spec.limits = resolve_limits(chosen, std::nullopt);
  // Fetched now because the guard's destructor needs an executor to spawn on and cannot await one.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto made = co_await backend_->create(std::move(spec));
  if (!made) co_return made.error();
  // From this line to release(), leaving the frame by any route hands the sandbox to the cleanup
  // task.
  EphemeralSandbox sandbox(std::shared_ptr<SandboxHandle>(std::move(*made)), events_, executor);
  const SandboxInfo& info = sandbox->info();
  // The id is copied because it outlasts the reference into the handle's info and goes into each
  // event of this run.
  const std::string id = info.id;
  publish(SandboxEvent{events::Created{id, info.boot_ms, info.profile}});
  const Language language = request.language;
  publish(SandboxEvent{events::ExecStarted{id, language}});
  const auto started = time::monotonic_now();
  Result<ExecResult> r = co_await sandbox->exec(std::move(request));
  if (r) {
    publish(SandboxEvent{events::ExecEnded{id, r->exec_id, r->exit_code, time::elapsed_ms(started)}});
  } else {
    publish(SandboxEvent{events::ExecError{id, r.error().to_string()}});
  }
  // Disarms the guard before the final await; a cancellation during that await would otherwise
  // start a second destroy. A failed execution comes through here too, and the caller still
  // receives its error, whatever destroy returns.
  std::shared_ptr<SandboxHandle> handle = sandbox.release();
  (void)co_await handle->destroy();
  publish(SandboxEvent{events::Destroyed{id}});
  co_return r;
}

}  // namespace kelvo::sandbox
