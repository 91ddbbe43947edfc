/*
 * Exercises the tools tasks use to wait and coordinate: time limits, select, per-task values, an
 * async mutex, notifications and the pool for blocking work. Coroutines go to run, which drives
 * them on the shared four-worker runtime, or to run_single, which uses a fresh runtime on the
 * calling thread where handlers run in queue order. Ordering tests need the second one together
 * with yield_now, so that a waiter is parked before the next step. Elsewhere a short timer is set
 * against a far longer one, so the outcome does not hang on exact scheduling.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::pool_runtime;
using testing::run;
using testing::run_single;
using testing::yield_now;

// ---- timeout / select ----

TEST(Timeout, ValueWhenTheTaskIsFaster) {
  auto r = run(timeout(5s, []() -> Task<int> { co_return 3; }()));
  EXPECT_EQ(r.value(), 3);
}

TEST(Timeout, ExpiryCancelsTheInnerTask) {
  // Atomic because a pool worker would set it while the test thread reads it.
  std::atomic<bool> finished{false};
  // The 5 ms limit expires long before the one-hour sleep, and the store after the sleep is
  // reached only if that sleep ends normally.
  auto r = run(timeout(5ms, [](std::atomic<bool>& f) -> Task<void> {
    co_await sleep(1h);
    f = true;
  }(finished)));
  EXPECT_EQ(r.error(), runtime_errc::timed_out);
  EXPECT_FALSE(finished);
}

// Both children start together: 1 ms against one hour. The variant's index follows argument order,
// so a win by the second child gives index 1, whatever the types are.
TEST(Select, FirstWinsAndTheLoserIsCancelled) {
  std::atomic<bool> loser_ran_on{false};
  auto r = run([](std::atomic<bool>& flag) -> Task<std::variant<int, std::string>> {
    co_return co_await select(
        [](std::atomic<bool>& flag) -> Task<int> {
          co_await sleep(1h);
          flag = true;
          co_return 1;
        }(flag),
        []() -> Task<std::string> {
          co_await sleep(1ms);
          co_return "fast";
        }());
  }(loser_ran_on));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "fast");
  EXPECT_FALSE(loser_ran_on);
}

// A child that ends by throwing counts as the first to finish, so its exception leaves select at
// once instead of after the other child's hour. The unreachable co_return behind the throw is what
// makes that lambda a coroutine.
TEST(Select, AWinnersExceptionPropagates) {
  auto r = run([]() -> Task<std::string> {
    try {
      (void)co_await select([]() -> Task<void> { throw std::runtime_error("first"); co_return; }(),
                            []() -> Task<void> { co_await sleep(1h); }());
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(r, "first");
}

// ---- task locals ----

TaskLocal<std::string> kLoop;
TaskLocal<int> kDepth;

// Reads the value bound for whatever is running on this thread right now. An unbound key gives a
// null pointer, which becomes a visible marker here.
std::string seen() {
  auto v = current_locals().get(kLoop);
  return v ? *v : "<none>";
}

// Returns 23 readings: 20 after short sleeps, one after the wake from a plain thread, one from a
// grandchild and one from a task spawned onto the bare runtime.
Task<std::vector<std::string>> observe_across_threads() {
  std::vector<std::string> out;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    // Each wait may resume on another worker; the values must follow.
    co_await sleep(std::chrono::microseconds(200));
    out.push_back(seen());
    threads.push_back(std::this_thread::get_id());
  }
  // Woken by a plain thread through a channel, the task still sees its own values.
  auto [tx, rx] = oneshot::channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable { (void)tx.send(1); });
  (void)co_await rx.recv();
  // A std::thread that is still joinable when destroyed terminates the program. The join is brief,
  // since the send is that thread's only work.
  sender.join();
  out.push_back(seen());
  // A child spawned from this task's executor, and a grandchild of it, inherit the values.
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = co_await spawn(ex, []() -> Task<std::string> {
                 auto grandchild = spawn(co_await boost::asio::this_coro::executor, []() -> Task<std::string> {
                   co_await sleep(1ms);
                   co_return seen();
                 }());
                 // value() throws if the grandchild failed, so its failure would surface as a
                 // failed child instead of as a wrong string.
                 co_return (co_await grandchild.join()).value();
               }()).join();
  out.push_back(child.value());
  // A child spawned onto the bare runtime from inside the task inherits them too.
  out.push_back((co_await spawn(pool_runtime(), []() -> Task<std::string> { co_return seen(); }()).join()).value());
  co_return out;
}

TEST(TaskLocals, TravelWithTheTaskAndItsChildren) {
  auto locals = TaskLocals().with(kLoop, std::make_shared<std::string>("loop-1"));
  auto h = spawn_with_locals(pool_runtime(), locals, observe_across_threads());
  // The second task shares the same workers under another value, so a binding left behind on a
  // thread would show up as the wrong string in one of the two lists.
  auto other = spawn_with_locals(pool_runtime(), TaskLocals().with(kLoop, std::make_shared<std::string>("loop-2")),
                                 observe_across_threads());
  auto mine = h.join_blocking().value();
  auto theirs = other.join_blocking().value();
  for (auto& v : mine) EXPECT_EQ(v, "loop-1");
  for (auto& v : theirs) EXPECT_EQ(v, "loop-2");
  EXPECT_EQ(seen(), "<none>");  // nothing leaks onto the calling thread
}

// with returns a new set and leaves its source alone: a keeps "a" after b rebinds kLoop, while b
// still carries kDepth = 1 from a. A key that was never bound reads as null.
TEST(TaskLocals, WithReplacesAndKeepsTheOriginal) {
  auto a = TaskLocals().with(kLoop, std::make_shared<std::string>("a")).with(kDepth, std::make_shared<int>(1));
  auto b = a.with(kLoop, std::make_shared<std::string>("b"));
  EXPECT_EQ(*a.get(kLoop), "a");
  EXPECT_EQ(*b.get(kLoop), "b");
  EXPECT_EQ(*b.get(kDepth), 1);
  EXPECT_EQ(TaskLocals().get(kDepth), nullptr);
}

// ---- mutex ----

TEST(AsyncMutex, GrantsInRequestOrder) {
  auto order = run_single([]() -> Task<std::vector<int>> {
    AsyncMutex m;
    std::vector<int> order;
    // Holding the lock from the start forces all five tasks to queue, so the order of grants can
    // be observed.
    auto first = co_await m.lock();
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      // The mutex, the vector and i are parameters, not captures: a lambda coroutine reaches its
      // captures through the closure, and this temporary one is gone before the body resumes.
      hs.push_back(spawn(ex, [](AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
        auto g = co_await m.lock();
        order.push_back(i);
        co_await sleep(100us);  // held across a wait
      }(m, order, i)));
      // Let task i queue up before task i+1 asks.
      co_await yield_now();
    }
    EXPECT_FALSE(m.try_lock().has_value());
    // Frees the lock ahead of the guard's own end of life; without this, join_all below would wait
    // forever on tasks queued behind it.
    first->unlock();
    (void)co_await join_all(std::move(hs));
    EXPECT_TRUE(m.try_lock().has_value());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The guard is moved into an inner block and dies at its brace, which frees the lock. If the
// timed-out request were still queued, the lock could pass to it and the final try_lock would
// fail.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  auto ok = run([]() -> Task<bool> {
    AsyncMutex m;
    auto held = (co_await m.lock()).value();
    auto timed = co_await timeout(2ms, m.lock());
    EXPECT_EQ(timed.error(), runtime_errc::timed_out);
    { auto release = std::move(held); }
    // The cancelled waiter did not take the lock on its way out.
    co_return m.try_lock().has_value();
  }());
  EXPECT_TRUE(ok);
}

TEST(AsyncMutex, PlainThreadsAndTasksExclude) {
  AsyncMutex m;
  // A plain int, so the mutex alone keeps the two sides' increments apart; a lost one would leave
  // the total under 200 + 200 = 400.
  int counter = 0;
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) {
      auto g = m.lock_blocking().value();
      ++counter;
    }
  });
  run([](AsyncMutex& m, int& counter) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = (co_await m.lock()).value();
      ++counter;
    }
  }(m, counter));
  // The counter may be read without the lock only once the thread has ended.
  t.join();
  EXPECT_EQ(counter, 400);
}

// ---- notify ----

TEST(Notify, NotifyOneStoresAPermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not accumulate
  // Two layers are checked: that the limit did not expire, and that notified() itself returned
  // true. This wait uses up the single permit, so the next one times out.
  auto first = run(timeout(1s, n.notified()));
  EXPECT_TRUE(first && *first);
  auto second = run(timeout(5ms, n.notified()));
  EXPECT_EQ(second.error(), runtime_errc::timed_out);
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  auto woken = run_single([]() -> Task<int> {
    Notify n;
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i)
      hs.push_back(spawn(ex, [](Notify& n) -> Task<void> { (void)co_await n.notified(); }(n)));
    co_await yield_now();  // every waiter is parked now
    n.notify_waiters();
    int count = 0;
    for (auto& r : co_await join_all(std::move(hs))) count += r.has_value();
    // A waiter that arrives after the broadcast finds nothing stored and runs into its limit.
    auto later = co_await timeout(2ms, n.notified());
    EXPECT_EQ(later.error(), runtime_errc::timed_out);
    co_return count;
  }());
  EXPECT_EQ(woken, 3);
}

TEST(Notify, WakesAPlainThread) {
  Notify n;
  std::thread t([&] { EXPECT_TRUE(n.wait_blocking()); });
  // Whether the thread is already waiting or not, the permit or the wake reaches it.
  n.notify_one();
  // Also keeps n alive until the thread has left wait_blocking.
  t.join();
}

// ---- blocking pool ----

TEST(RunBlocking, RunsOffTheEventThreadsAndReturnsTheValue) {
  auto r = run([]() -> Task<bool> {
    auto* rt = Runtime::current();
    // The callable sees no current runtime on its own thread, while the captured pointer shows
    // that the awaiting task did have one.
    auto off = co_await run_blocking([rt] { return Runtime::current() == nullptr && rt != nullptr; });
    co_return off;
  }());
  EXPECT_TRUE(r);
}

TEST(RunBlocking, ExceptionReachesTheAwaitingTask) {
  auto r = run([]() -> Task<std::string> {
    try {
      co_await run_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(r, "disk");
}

// The work cannot end before release_tx sends, and that happens only after run has returned. A
// timeout that waited for the work would therefore hang here. The closure owns its channel ends,
// so they stay valid after the waiting task is gone.
TEST(RunBlocking, CancelledWaitReturnsWhileTheWorkFinishes) {
  auto [release_tx, release_rx] = mpsc::channel<int>(1);
  auto [done_tx, done_rx] = mpsc::channel<int>(1);
  auto r = run([](mpsc::Receiver<int> release, mpsc::Sender<int> done) -> Task<boost::system::result<int>> {
    // Named: g++ 12 destroys a closure temporary inside a co_await expression twice.
    auto work = [release = std::move(release), done = std::move(done)]() mutable {
      (void)release.recv_blocking();  // held until the wait below has been abandoned
      (void)done.try_send(1);
      return 1;
    };
    co_return co_await timeout(2ms, run_blocking(std::move(work)));
  }(std::move(release_rx), std::move(done_tx)));
  EXPECT_EQ(r.error(), runtime_errc::timed_out);
  ASSERT_TRUE(release_tx.try_send(0));
  EXPECT_EQ(done_rx.recv_blocking().value(), 1);  // the work still ran to its end
}

}  // namespace
}  // namespace kelvo::runtime
