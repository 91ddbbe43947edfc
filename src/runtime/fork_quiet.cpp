#include "runtime/fork_quiet.hpp"
#include "runtime/forks_at_bound.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"

namespace kelvo::runtime {
namespace {

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  EngineThreadRecord* first = nullptr;
  int starting = 0;             // announced threads that have not registered yet
  std::uint64_t released = 0;   // forks the parent has come back from
  std::atomic<bool> preparing{false};
};

// Replaced in a forked child, where only the forking thread is left and the lock may be held;
// never freed.
Registry* registry = nullptr;
std::once_flag registry_once;
std::atomic<void (*)()> end_hook{nullptr};
thread_local EngineThreadRecord* tl_record = nullptr;
std::atomic<std::uint64_t> at_the_bound{0};

void hold_for_fork();
void release_after_fork();
void forget_after_fork();

Registry& reg() {
  std::call_once(registry_once, [] {
    registry = new Registry;
    on_fork(&hold_for_fork, &release_after_fork, &forget_after_fork);
  });
  return *registry;
}

// Under r.m.
bool all_quiet(const Registry& r) {
  if (r.starting > 0) return false;
  for (const EngineThreadRecord* t = r.first; t != nullptr; t = t->next) {
    if (t == tl_record) continue;  // the forking thread may be one itself
    if (!t->held && !t->quiet.load(std::memory_order_seq_cst)) return false;
  }
  return true;
}

// Under `lock`, while a fork is being prepared: this thread waits until the parent has come
// back from fork().
void hold_here(Registry& r, std::unique_lock<std::mutex>& lock, EngineThreadRecord* me) {
  const std::uint64_t epoch = r.released;
  me->held = true;
  r.cv.notify_all();
  r.cv.wait(lock, [&] { return r.released != epoch; });
  me->held = false;
}

void hold_if_preparing(EngineThreadRecord* me) {
  Registry& r = *registry;
  if (!r.preparing.load(std::memory_order_seq_cst)) return;
  std::unique_lock lock(r.m);
  if (r.preparing.load(std::memory_order_relaxed) && !me->held) hold_here(r, lock, me);
}

void hold_for_fork() {
  Registry& r = *registry;
  std::unique_lock lock(r.m);
  const std::uint64_t epoch = r.released;
  r.preparing.store(true, std::memory_order_seq_cst);
  for (EngineThreadRecord* t = r.first; t != nullptr; t = t->next) {
    t->held = false;  // one held for the last fork may not have left that hold yet
    if (t->loop == nullptr || t == tl_record) continue;
    // Any worker of that loop takes it: one per worker holds them all, since a held worker
    // takes no other.
    boost::asio::post(*t->loop, [epoch] {
      Registry& now = *registry;
      EngineThreadRecord* me = tl_record;
      std::unique_lock held(now.m);
      if (now.released != epoch || me == nullptr || me->held) return;  // too late, or held already
      hold_here(now, held, me);
    });
  }
  if (!r.cv.wait_for(lock, kForkQuietBound, [&] { return all_quiet(r); }))
    at_the_bound.fetch_add(1, std::memory_order_relaxed);
}

void release_after_fork() {
  Registry& r = *registry;
  std::lock_guard lock(r.m);
  r.preparing.store(false, std::memory_order_seq_cst);
  ++r.released;
  r.cv.notify_all();
}

void forget_after_fork() {
  registry = new Registry;
  tl_record = nullptr;  // the forking thread's record belongs to the parent's registry
}

}  // namespace

EngineThread::EngineThread(boost::asio::io_context* loop, bool announced) {
  record_.loop = loop;
  Registry& r = reg();
  std::unique_lock lock(r.m);
  record_.next = r.first;
  if (r.first != nullptr) r.first->prev = &record_;
  r.first = &record_;
  record_.registry = &r;
  if (announced && r.starting > 0) --r.starting;
  tl_record = &record_;
  if (r.preparing.load(std::memory_order_relaxed)) hold_here(r, lock, &record_);
}

EngineThread::~EngineThread() {
  if (tl_record == &record_) tl_record = nullptr;
  Registry& r = *registry;
  if (record_.registry != &r) return;  // forked since: the parent's registry has it
  std::lock_guard lock(r.m);
  if (record_.prev != nullptr) record_.prev->next = record_.next;
  if (record_.next != nullptr) record_.next->prev = record_.prev;
  if (r.first == &record_) r.first = record_.next;
  if (r.preparing.load(std::memory_order_relaxed)) r.cv.notify_all();
}

void EngineThread::ending() {
  if (auto end = end_hook.load(std::memory_order_acquire)) end();
}

void announce_engine_thread() {
  Registry& r = reg();
  std::lock_guard lock(r.m);
  ++r.starting;
}

void engine_thread_not_started() {
  Registry& r = reg();
  std::lock_guard lock(r.m);
  if (r.starting > 0) --r.starting;
  r.cv.notify_all();
}

void fork_hold_point() {
  if (tl_record != nullptr) hold_if_preparing(tl_record);
}

std::uint64_t forks_at_the_bound() noexcept { return at_the_bound.load(std::memory_order_relaxed); }

void on_engine_thread_end(void (*end)()) { end_hook.store(end, std::memory_order_release); }

ForkQuiet::ForkQuiet() noexcept : record_(tl_record) {
  if (record_ == nullptr || record_->quiet.load(std::memory_order_relaxed)) {
    record_ = nullptr;  // not an engine thread, or quiet already (an outer section ends it)
    return;
  }
  record_->quiet.store(true, std::memory_order_seq_cst);
  Registry& r = *registry;
  if (r.preparing.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(r.m);
    r.cv.notify_all();
  }
}

ForkQuiet::~ForkQuiet() {
  if (record_ == nullptr) return;
  // A fork that found this thread quiet may be under way: it holds before it does anything.
  record_->quiet.store(false, std::memory_order_seq_cst);
  hold_if_preparing(record_);
}

}  // namespace kelvo::runtime
