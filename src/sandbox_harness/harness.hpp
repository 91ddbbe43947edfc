#pragma once
// SandboxHarness: the one object through which the rest of the system uses sandboxes. It owns
// a backend and a placement scheduler, keeps the live sandboxes by id, caps how many are
// counted as live, publishes lifecycle events and keeps a bounded pool of warm snapshot ids
// per profile. It spawns nothing of its own: every operation runs on the caller's task (the
// exceptions: a one-shot run whose caller is cancelled hands the clean-up of its sandbox to a
// task of its own, see run(), and so does an unclaimed PendingSandbox).
//
//   auto h = SandboxHarness::local_default();
//   auto info = co_await h->create(SandboxSpec{.profile = SandboxProfile::PythonOnly});
//   auto out = co_await h->exec(info->id, request);
//   co_await h->destroy(info->id);
//
// Counting: `create` and `fork` reserve a slot (one fetch-add, undone when the previous value
// had reached the limit) before the backend works; the slot is given back when the backend
// fails or the caller is cancelled before the sandbox is registered, so concurrent creates
// never exceed the limit and nothing leaks. A caller that can lose its result after the
// sandbox was registered (the Python awaitables) holds it as a PendingSandbox until claimed.
// `destroy` gives the slot back before the backend's destroy completes (a new sandbox may be
// admitted while an old one is being torn down).
//
// Locking: the live map is sharded; a lookup takes one shard read lock only to copy the
// handle, so no lock is held while a handle operation is awaited. The warm pool's mutex is
// held only inside take and put. Publishing never waits: a slow subscriber loses its oldest
// events.
//
// Lifetime: operations use the harness by reference; the caller keeps it alive until they
// complete (the Python objects and the agent-SDK harness hold it by shared handle).
#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include "core/sharded_map.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "sandbox_core/backend.hpp"
#include "sandbox_core/event.hpp"
#include "sandbox_core/placement.hpp"

namespace kelvo::sandbox {

struct SandboxHarnessOptions {
  std::size_t event_capacity = 256;  // at least 1
  std::size_t max_concurrent = 64;
  std::size_t warm_per_profile = 4;
};

// Warm snapshot ids, oldest first, at most `bound` per profile. Nothing refills it: ids enter
// when an agent-SDK workspace is released with a snapshot.
class WarmPool {
 public:
  explicit WarmPool(std::size_t bound) : bound_(bound) {}
  // The oldest id kept for the profile, removed from the pool.
  std::optional<std::string> take(SandboxProfile profile);
  // Keeps the id when the profile holds fewer than the bound; false when it was dropped.
  bool put(SandboxProfile profile, std::string id);

 private:
  std::mutex mutex_;
  std::map<SandboxProfile, std::deque<std::string>> queues_;
  const std::size_t bound_;
};

class SandboxHarness;

// One reserved live slot: given back when dropped, unless a registered sandbox keeps it.
class LiveSlot {
 public:
  LiveSlot(LiveSlot&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  LiveSlot& operator=(LiveSlot&&) = delete;
  LiveSlot(const LiveSlot&) = delete;
  ~LiveSlot() {
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  friend class SandboxHarness;
  explicit LiveSlot(std::atomic<std::size_t>* counter) : counter_(counter) {}
  std::atomic<std::size_t>* counter_;
};

// A sandbox that `create` or a fork registered for a caller who may be gone by the time it
// could be handed over (an awaitable cancelled once the backend had returned): unless claimed,
// it is destroyed by a task of its own when this goes, as the call's own work undone, so it
// stops counting against the cap and Destroyed follows its Created or Forked.
class PendingSandbox {
 public:
  PendingSandbox(std::shared_ptr<SandboxHarness> harness, std::string id, boost::asio::any_io_executor executor)
      : harness_(std::move(harness)), id_(std::move(id)), executor_(std::move(executor)) {}
  PendingSandbox(PendingSandbox&&) noexcept = default;
  PendingSandbox& operator=(PendingSandbox&&) = delete;
  PendingSandbox(const PendingSandbox&) = delete;
  ~PendingSandbox();

  const std::string& id() const noexcept { return id_; }
  // The caller holds the sandbox from now on: nothing is undone.
  void claim() noexcept { harness_.reset(); }

 private:
  std::shared_ptr<SandboxHarness> harness_;  // null once claimed (or moved from)
  std::string id_;
  boost::asio::any_io_executor executor_;
};

class SandboxHarness {
 public:
  // Fails only when the event capacity cannot make a broadcast channel (0, or above half the
  // machine-word range).
  static boost::system::result<std::shared_ptr<SandboxHarness>> create_harness(
      std::shared_ptr<SandboxBackend> backend, std::shared_ptr<SandboxScheduler> scheduler,
      SandboxHarnessOptions options);
  // The mock backend, the best-fit scheduler, and the options 256 / 64 / 4.
  static std::shared_ptr<SandboxHarness> local_default();

  std::string_view backend_name() const { return backend_->name(); }
  const SandboxHarnessOptions& options() const noexcept { return options_; }
  const std::shared_ptr<SandboxScheduler>& scheduler() const noexcept { return scheduler_; }
  WarmPool& warm_pool() noexcept { return warm_pool_; }

  // Auto passes; the other selections pass only when the backend has their name.
  Result<void> check_backend(const SandboxBackendSel& selection) const;

  // Registers a new sandbox (limits resolved for its profile) and publishes Created.
  Task<Result<SandboxInfo>> create(SandboxSpec spec);
  // The live sandbox's handle, or null.
  std::shared_ptr<SandboxHandle> get(const std::string& id) const;
  // Publishes ExecStarted, then ExecEnded or ExecError. An unknown id publishes nothing.
  Task<Result<ExecResult>> exec(std::string id, ExecRequest request);
  Task<Result<std::string>> snapshot(std::string id);
  // Registers the child and publishes Forked (no Created).
  Task<Result<SandboxInfo>> fork(std::string parent_id);
  // Takes the sandbox out of the live map and gives its slot back first, then asks the
  // backend; its failure is returned (the sandbox stays removed) and publishes no Destroyed.
  Task<Result<void>> destroy(std::string id);
  // A throw-away sandbox, neither registered nor counted: Created, ExecStarted, ExecEnded or
  // ExecError, Destroyed. A caller cancelled after the sandbox was made still gets it
  // destroyed (by a task of its own) and Destroyed published.
  Task<Result<ExecResult>> run(ExecRequest request, std::optional<SandboxProfile> profile);

  // A receiver of every event published from now on.
  runtime::broadcast::Receiver<SandboxEvent> subscribe() const { return events_.subscribe(); }
  // Entries of the live map (one-shot run sandboxes are never in it).
  std::size_t live_count() const { return live_.size(); }

  // The pieces create and fork are made of, for callers that do their own fork bookkeeping.
  // A slot, or BudgetViolation "max concurrent sandboxes ({}) reached".
  Result<LiveSlot> reserve_slot();
  // Inserts the handle under its info's id (replacing an entry of that id); the slot stays
  // taken until destroy.
  void register_live(std::shared_ptr<SandboxHandle> handle, LiveSlot slot);
  // Never waits; discarded when nobody subscribes.
  void publish(SandboxEvent event) const { events_.send(std::move(event)); }
  // What a Forked event names as its snapshot: the child's from_snapshot, else a fresh id.
  static std::string fork_snapshot_label(const SandboxInfo& child);

  SandboxHarness(std::shared_ptr<SandboxBackend> backend, std::shared_ptr<SandboxScheduler> scheduler,
                 SandboxHarnessOptions options, runtime::broadcast::Sender<SandboxEvent> events);

 private:
  std::shared_ptr<SandboxBackend> backend_;
  std::shared_ptr<SandboxScheduler> scheduler_;
  SandboxHarnessOptions options_;
  mutable runtime::broadcast::Sender<SandboxEvent> events_;
  ShardedMap<std::string, std::shared_ptr<SandboxHandle>> live_;
  WarmPool warm_pool_;
  std::atomic<std::size_t> live_counter_{0};
};

}  // namespace kelvo::sandbox
