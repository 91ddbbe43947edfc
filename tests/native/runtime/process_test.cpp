// The kit in the life of the process: a blocking pool whose jobs wait on other jobs, timed
// waits for a task from a plain thread, and a forked child that starts its own runtimes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/fork.hpp"
#include "runtime/fork_quiet.hpp"
#include "runtime/forks_at_bound.hpp"
#include "runtime/idle_spin.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::kHangGuard;
using testing::pool_runtime;


TEST(BlockingPool, JobsWaitingOnJobsQueuedAfterThemAllFinish) {
  // Every job first holds a thread, then waits for a second job submitted from inside it:
  // with a thread per job held, the second ones need threads beyond the first `n`.
  for (std::size_t n : {1u, 4u, 32u}) {
    BlockingPool pool("kelvo-test-pool", 4 * n);
    std::atomic<std::size_t> arrived{0};
    Gate all_arrived;
    std::vector<std::future<int>> outer;
    for (std::size_t i = 0; i < n; ++i) {
      auto done = std::make_shared<std::promise<int>>();
      outer.push_back(done->get_future());
      pool.submit(BlockingPool::Job([&, i, done] {
        if (arrived.fetch_add(1) + 1 == n) all_arrived.release();
        all_arrived.wait();
        auto inner = std::make_shared<std::promise<int>>();  // outlives this job if it gives up
        auto answer = inner->get_future();
        pool.submit(BlockingPool::Job([inner, i] { inner->set_value(static_cast<int>(i) + 1); }));
        done->set_value(answer.wait_for(kHangGuard) == std::future_status::ready ? answer.get() : -1);
      }));
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(outer[i].wait_for(kHangGuard), std::future_status::ready) << n;
      EXPECT_EQ(outer[i].get(), static_cast<int>(i) + 1);
    }
  }
}

TEST(BlockingPool, WarnsAsItGrowsAndOnceAtTheLimitThenQueues) {
  log::CaptureSink sink(log::Level::Warn);
  BlockingPool pool("kelvo-test-warn", 6, BlockingPool::Warning{2, "kelvo_test::pool"});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    pool.submit(BlockingPool::Job([&] {
      gate.wait();
      ran.fetch_add(1);
    }));
  }
  EXPECT_EQ(pool.thread_count(), 6u);  // the last two wait for a thread
  gate.release();
  for (int i = 0; i < 500 && ran.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 8);
  std::vector<std::string> counts;
  for (const log::Record& r : sink.records()) {
    if (r.target != "kelvo_test::pool") continue;
    EXPECT_EQ(*r.field("pool"), "kelvo-test-warn");
    counts.push_back(*r.field("threads"));
  }
  // Past the usual size of 2: at 3, at 5 (two more), and at the limit of 6.
  EXPECT_EQ(counts, (std::vector<std::string>{"3", "5", "6"}));
}

TEST(JoinHandle, TimedWaitsFromAPlainThreadLeaveTheOutcomeForTheJoin) {
  // The task ends only when told, however late a loaded machine lets this thread wait.
  auto [tell, told] = oneshot::channel<int>();
  auto handle = spawn(pool_runtime(), [](oneshot::Receiver<int> told) -> Task<int> {
    auto got = co_await told.recv();
    co_return got ? *got : -1;
  }(std::move(told)));
  EXPECT_FALSE(handle.wait_blocking_for(20ms));
  EXPECT_FALSE(handle.wait_blocking_for(0ms));
  ASSERT_TRUE(tell.send(7));
  EXPECT_TRUE(handle.wait_blocking_for(kHangGuard));
  EXPECT_TRUE(handle.wait_blocking_for(0ms));
  auto r = handle.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // An aborted task ends its timed waits too.
  auto slow = spawn(pool_runtime(), []() -> Task<int> {
    co_await sleep(std::chrono::hours(1));
    co_return 0;
  }());
  EXPECT_FALSE(slow.wait_blocking_for(10ms));
  slow.abort();
  EXPECT_TRUE(slow.wait_blocking_for(kHangGuard));
  EXPECT_FALSE(slow.join_blocking());
}

// Runs `child` in a forked child and gives its exit status (the child's expectations are
// turned into its status, since a failure there cannot reach this test's report).
template <class Fn>
int in_forked_child(Fn child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, AChildStartsItsOwnRuntimesAndPools) {
  Runtime& parent_rt = Runtime::named("kelvo-test-fork", 2);
  BlockingPool pool("kelvo-test-fork", 4);
  // Both busy in the parent at the moment of the fork: the child has none of these threads.
  // The job shares its gate: it may still be on its way out of the wait when the test ends.
  auto gate = std::make_shared<Gate>();
  std::promise<void> pooled, sleeping;
  pool.submit(BlockingPool::Job([&pooled, gate] {
    pooled.set_value();
    gate->wait();
  }));
  auto busy = spawn(parent_rt, [](std::promise<void>& asleep) -> Task<int> {
    asleep.set_value();
    co_await sleep(300ms);
    co_return 1;
  }(sleeping));
  // Forked once both wait: a thread caught inside the allocator would leave the child's
  // allocator locked (sanitizer builds have no fork handlers for theirs).
  pooled.get_future().wait();
  sleeping.get_future().wait();
  std::this_thread::sleep_for(20ms);
  const std::uint64_t generation = fork_generation();
  int status = in_forked_child([&] {
    if (fork_generation() != generation + 1) return false;
    Runtime& rt = Runtime::named("kelvo-test-fork", 2);
    if (&rt == &parent_rt) return false;
    auto r = block_on(rt, []() -> Task<int> {
      co_await sleep(1ms);
      co_return 5;
    }());
    std::promise<int> ran;
    auto answer = ran.get_future();
    pool.submit(BlockingPool::Job([&ran] { ran.set_value(6); }));
    return r && *r == 5 && answer.wait_for(kHangGuard) == std::future_status::ready && answer.get() == 6;
  });
  gate->release();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fork_generation(), generation);
  EXPECT_EQ(&Runtime::named("kelvo-test-fork"), &parent_rt);  // the parent keeps its own
  EXPECT_EQ(busy.join_blocking().value(), 1);
}

TEST(Fork, AQueueTheParentFedGivesWhatWasLeftThenOneRefusalInAChild) {
  Runtime::named("kelvo-test-fork", 2);  // the kit's fork handlers count forks from here on
  ForkStamp made;
  auto [live_tx, live] = mpsc::unbounded_channel<int>();
  auto [ended_tx, ended] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(live_tx.try_send(1));
  ASSERT_TRUE(live_tx.try_send(2));
  ASSERT_TRUE(ended_tx.try_send(3));
  { auto gone = std::move(ended_tx); }
  EXPECT_FALSE(made.forked_away());
  int status = in_forked_child([&] {
    ForkStamp here;
    ForkStamp copy = made;  // remembers the same process, and refuses once of its own
    ForkStamp for_ended = made;
    std::vector<std::optional<int>> got;
    for (int i = 0; i < 4; ++i) got.push_back(made.left_over(live, -1));
    got.push_back(copy.left_over(live, -2));
    // A queue that had ended before the fork ends as it did: no refusal.
    for (int i = 0; i < 2; ++i) got.push_back(for_ended.left_over(ended, -3));
    const std::vector<std::optional<int>> expected{1, 2, -1, std::nullopt, -2, 3, std::nullopt};
    return made.forked_away() && !here.forked_away() && got == expected;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(made.forked_away());
  EXPECT_EQ(live.try_recv().value(), 1);  // the parent's queue is as it was
}

// A kind of object with state a forked child must replace, whose first object (and so the kind's
// fork handler) is made while a fork is being prepared: a worker going on with its task while
// the forking thread waits for the quiet point makes the guest lane so, at its first call.
struct MadeLate {
  bool fresh = false;
};
struct MadeLateReset {
  static void reset(MadeLate* made) { made->fresh = true; }
};

std::atomic<bool> make_during_prepare{false};
Gate* made_during_prepare = nullptr;
MadeLate made_late;

void make_one_late() {
  if (!make_during_prepare.exchange(false)) return;
  // Another thread makes it while this fork is being prepared, as an engine thread would.
  std::thread([] {
    ForkRegistry<MadeLate, MadeLateReset>::add(&made_late);
    made_during_prepare->release();
  }).join();
}

TEST(Fork, StateMadeWhileAForkIsPreparedIsResetInItsChild) {
  Runtime::named("kelvo-test-fork", 2);  // the kit's fork handlers are in place
  on_fork(&make_one_late, nullptr, nullptr);
  Gate made;
  made_during_prepare = &made;
  make_during_prepare.store(true);
  int status = in_forked_child([] { return made_late.fresh; });
  EXPECT_TRUE(made.wait());
  EXPECT_EQ(status, 0) << "the child kept the parent's state of an object made during the fork's prepare";
  EXPECT_FALSE(made_late.fresh);
  ForkRegistry<MadeLate, MadeLateReset>::remove(&made_late);
}

// Tries to become the process's one spinner for a while: another may spin a moment, or the
// machine may have been found busy lately (no spin for kSpinBackoff).
bool becomes_the_spinner() {
  const auto until = std::chrono::steady_clock::now() + kSpinBackoff + kHangGuard;
  while (std::chrono::steady_clock::now() < until) {
    if (detail::begin_spin()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Fork, AChildMaySpinThoughAParentThreadSpunAtTheFork) {
  Runtime::named("kelvo-test-fork", 2);
  auto gate = std::make_shared<Gate>();
  std::promise<bool> spinning;
  std::thread spinner([&spinning, gate] {
    const bool mine = becomes_the_spinner();
    spinning.set_value(mine);
    gate->wait();
    if (mine) detail::end_spin();
  });
  const bool spins = spinning.get_future().get();
  int status = in_forked_child([] {
    if (!becomes_the_spinner()) return false;
    detail::end_spin();
    return true;
  });
  gate->release();
  spinner.join();
  ASSERT_TRUE(spins);
  EXPECT_EQ(status, 0) << "the child kept the parent's spinner, a thread it does not have";
}

// Keeps `loops` jobs churning allocations back to back, each posting itself on through `post`
// (a runtime's loop or a pool, as finishing tasks and a lane carrying tasks on do); `inside`
// counts the jobs inside their churn at any moment.
struct Churning {
  std::function<void(std::function<void()>)> post;
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};

  void loop() {
    if (stop.load()) {
      running.fetch_sub(1);
      return;
    }
    inside.fetch_add(1);
    std::vector<std::string> churn;  // allocates and frees
    for (int i = 0; i < 32; ++i) churn.emplace_back(64, 'x');
    inside.fetch_sub(1);
    post([this] { loop(); });
  }
  void start(int loops) {
    running.store(loops);
    for (int i = 0; i < loops; ++i) post([this] { loop(); });
  }
  ~Churning() {
    stop.store(true);
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (running.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
};

// Forks `rounds` times and expects `quiet` to hold in each child. A fork that went ahead at the
// bound found some thread still busy (on a machine so loaded that the thread got no processor
// for that long): its child proves nothing either way, and the round is made again.
template <class Check>
void expect_quiet_children(int rounds, Check quiet) {
  int made = 0;
  for (int attempt = 0; made < rounds && attempt < 5 * rounds; ++attempt) {
    const std::uint64_t before = forks_at_the_bound();
    const int status = in_forked_child(quiet);
    if (forks_at_the_bound() != before) continue;
    EXPECT_EQ(status, 0) << "round " << made;
    ++made;
  }
  EXPECT_EQ(made, rounds) << "nearly every fork went ahead at the bound";
}

TEST(Fork, HappensWithNoRuntimeWorkerInsideATask) {
  // A worker caught mid-task at the fork may hold a lock with no fork handler (a sanitizer's
  // allocator, a library's own): the child's copy of memory shows whether any was.
  Runtime& rt = Runtime::named("kelvo-test-fork-busy", 4);
  Churning busy{[&rt](std::function<void()> job) { boost::asio::post(rt.context(), std::move(job)); }};
  busy.start(8);
  std::this_thread::sleep_for(10ms);
  expect_quiet_children(10, [&] { return busy.inside.load() == 0; });
  // The parent's workers were let go again: they still take tasks.
  auto after = block_on(rt, []() -> Task<int> { co_return 7; }());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 7);
}

TEST(Fork, HappensWithNoPoolThreadInsideAJob) {
  Runtime::named("kelvo-test-fork", 2);
  BlockingPool pool("kelvo-test-fork-pool", 4);
  Churning busy{[&pool](std::function<void()> job) { pool.submit(BlockingPool::Job(std::move(job))); }};
  busy.start(4);
  std::this_thread::sleep_for(10ms);
  expect_quiet_children(10, [&] { return busy.inside.load() == 0; });
}

TEST(Fork, AWorkerLeavingAQuietSectionDuringAForkWaitsForItsEnd) {
  // One long task that waits a moment (as for the interpreter lock) and then works, over and
  // over. The fork goes ahead when it finds the worker waiting; the worker leaves that wait
  // while the fork is under way and must not work meanwhile.
  Runtime& rt = Runtime::named("kelvo-test-fork-quiet", 1);
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::promise<void> stopped;
  auto spin_for = [](std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  boost::asio::post(rt.context(), [&] {
    while (!stop.load()) {
      {
        ForkQuiet waiting;
        spin_for(50us);
      }
      inside.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + 1ms;
      while (std::chrono::steady_clock::now() < until) {
        std::vector<std::string> churn;
        for (int i = 0; i < 8; ++i) churn.emplace_back(64, 'x');
      }
      inside.fetch_sub(1);
    }
    stopped.set_value();
  });
  std::this_thread::sleep_for(10ms);
  expect_quiet_children(20, [&] { return inside.load() == 0; });
  stop.store(true);
  EXPECT_EQ(stopped.get_future().wait_for(kHangGuard), std::future_status::ready);
}

TEST(Fork, FromARuntimeWorkerDoesNotWaitForItself) {
  // A fork that waited for its own thread would wait the whole bound, every time; a loaded
  // machine makes one do so only now and then.
  Runtime& rt = Runtime::named("kelvo-test-fork-inside", 2);
  bool quiet_once = false;
  for (int attempt = 0; attempt < 3 && !quiet_once; ++attempt) {
    auto forked = block_on(rt, []() -> Task<std::pair<int, bool>> {
      const std::uint64_t before = forks_at_the_bound();
      int status = in_forked_child([] { return true; });
      co_return std::pair{status, forks_at_the_bound() == before};
    }());
    ASSERT_TRUE(forked);
    EXPECT_EQ(forked->first, 0);
    quiet_once = forked->second;
  }
  EXPECT_TRUE(quiet_once) << "each fork from a worker waited the whole bound";
}

TEST(Fork, AWorkerStuckInATaskDelaysTheForkByTheBoundAtMost) {
  Runtime& rt = Runtime::named("kelvo-test-fork-stuck", 2);
  auto gate = std::make_shared<Gate>();  // shared: the handler may outlive the test's frame
  std::promise<void> stuck;
  boost::asio::post(rt.context(), [&stuck, gate] {
    stuck.set_value();
    gate->wait();  // a task that blocks, which tasks should not
  });
  stuck.get_future().wait();
  const std::uint64_t before = forks_at_the_bound();
  const auto started = std::chrono::steady_clock::now();
  int status = in_forked_child([] { return true; });
  const auto took = std::chrono::steady_clock::now() - started;
  gate->release();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(forks_at_the_bound(), before + 1);
  EXPECT_GE(took, kForkQuietBound);
  EXPECT_LT(took, kForkQuietBound + kHangGuard);
  auto after = block_on(rt, []() -> Task<int> { co_return 8; }());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 8);
}

}  // namespace
}  // namespace kelvo::runtime
