#include <atomic>
#include <mutex>
#include <optional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"
#include "../support/meeting.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::kHangGuard;
using testing::pool_runtime;
using testing::run;

TEST(Spawn, JoinReturnsTheValue) {
  auto h = spawn(pool_runtime(), []() -> Task<int> { co_return 42; }());
  auto r = h.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_GT(h.id(), 0u);
  // The outcome is handed out once.
  auto again = h.join_blocking();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), runtime_errc::already_joined);
}

TEST(Spawn, ExceptionBecomesPanicWithItsMessage) {
  auto r = run([]() -> Task<JoinResult<int>> {
    auto h = spawn(co_await boost::asio::this_coro::executor, []() -> Task<int> {
      throw std::runtime_error("boom");
      co_return 1;
    }());
    co_return co_await h.join();
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().panic_message(), "boom");
  EXPECT_NE(r.error().to_string().find("panicked: boom"), std::string::npos);
}

TEST(Spawn, JoinAllKeepsListedOrder) {
  auto results = run([]() -> Task<std::vector<JoinResult<int>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<int>> hs;
    // Later tasks finish first, so completion order differs from listed order.
    for (int i = 0; i < 5; ++i)
      hs.push_back(spawn(ex, [](int i) -> Task<int> {
        co_await sleep(std::chrono::milliseconds(5 * (5 - i)));
        co_return i;
      }(i)));
    co_return co_await join_all(std::move(hs));
  }());
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(*results[i], i);
  }
}

// Blocks a task on a one-shot the test releases, then reports through another one-shot.
struct Gate {
  std::pair<oneshot::Sender<int>, oneshot::Receiver<int>> open = oneshot::channel<int>();
  std::pair<oneshot::Sender<int>, oneshot::Receiver<int>> effect = oneshot::channel<int>();
};

Task<void> gated(oneshot::Receiver<int> open, oneshot::Sender<int> effect) {
  auto v = co_await open.recv();
  if (v) (void)effect.send(*v);
}

TEST(Spawn, DroppedHandleDetachesTheTask) {
  Gate g;
  { auto h = spawn(pool_runtime(), gated(std::move(g.open.second), std::move(g.effect.first))); }
  ASSERT_TRUE(g.open.first.send(7));
  auto r = g.effect.second.recv_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(Spawn, AbortedTaskHasNoEffect) {
  Gate g;
  auto h = spawn(pool_runtime(), gated(std::move(g.open.second), std::move(g.effect.first)));
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().to_string(), "task " + std::to_string(h.id()) + " was cancelled");
  // The task is gone: its receiver was dropped and its effect sender too.
  EXPECT_FALSE(g.open.first.send(7));
  EXPECT_EQ(g.effect.second.recv_blocking().error(), runtime_errc::closed);
}

TEST(Spawn, AbortReachesASleepingTask) {
  std::atomic<bool> saw_abort{false};
  std::promise<void> sleeping;
  auto asleep = sleeping.get_future();
  auto h = spawn(pool_runtime(), [](std::atomic<bool>& flag, std::promise<void>& sleeping) -> Task<void> {
    try {
      auto nap = sleep(std::chrono::hours(1));
      sleeping.set_value();
      co_await std::move(nap);
    } catch (const boost::system::system_error& e) {
      flag = e.code() == boost::asio::error::operation_aborted;
      throw;
    }
  }(saw_abort, sleeping));
  ASSERT_EQ(asleep.wait_for(kHangGuard), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  h.abort();
  auto r = h.join_blocking();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(saw_abort) << "the sleep did not end with operation_aborted";
}

TEST(Spawn, ATaskAbortedBeforeItsFirstStepNeverBegins) {
  // Nothing drives the single-threaded runtime until after the abort.
  auto rt = Runtime::single_threaded("abort-first");
  std::atomic<bool> began{false};
  auto h = spawn(*rt, [](std::atomic<bool>& flag) -> Task<int> {
    flag = true;
    co_return 1;
  }(began));
  h.abort();
  {
    detail::DrivingScope driving(rt.get());
    rt->context().run();
  }
  EXPECT_FALSE(began);
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

// Two children that each block their thread until both are inside: started one after the
// other and then awaited, they only meet when the first was not run on the spawning thread
// before the second was spawned.
TEST(Spawn, ChildrenStartedTogetherOverlapEvenWhenTheyBlock) {
  auto parent = [](kelvo::testing::BlockingMeeting& meeting) -> Task<std::vector<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = [](kelvo::testing::BlockingMeeting& m) -> Task<bool> { co_return m.enter_and_wait(); };
    std::vector<JoinHandle<bool>> children;
    children.push_back(spawn(ex, child(meeting)));
    children.push_back(spawn(ex, child(meeting)));
    std::vector<bool> met;
    for (auto& h : children) {
      auto r = co_await h.join();
      met.push_back(r && *r);
    }
    co_return met;
  };
  kelvo::testing::BlockingMeeting meeting;
  EXPECT_EQ(run(parent(meeting)), (std::vector<bool>{true, true}));
}

TEST(Spawn, AbortAfterFinishKeepsTheOutcome) {
  auto h = spawn(pool_runtime(), []() -> Task<int> { co_return 5; }());
  while (!h.is_finished()) std::this_thread::yield();
  h.abort();
  auto r = h.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

TEST(Spawn, EmptyHandleReportsNoTask) {
  JoinHandle<int> h;
  EXPECT_EQ(h.join_blocking().error().code(), runtime_errc::no_task);
  h.abort();  // harmless
}

TEST(BlockOn, RefusesOnARuntimeThread) {
  auto r = run([]() -> Task<JoinResult<int>> {
    co_return block_on(pool_runtime(), []() -> Task<int> { co_return 1; }());
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), runtime_errc::blocking_on_runtime_thread);
}

TEST(BlockOn, SingleThreadedRuntimeRunsOnTheCaller) {
  auto rt = Runtime::single_threaded("kelvo-one");
  const auto caller = std::this_thread::get_id();
  auto r = block_on(*rt, [](Runtime& rt, std::thread::id caller) -> Task<bool> {
    co_await sleep(1ms);
    auto inner = co_await spawn(co_await boost::asio::this_coro::executor,
                                [](Runtime& rt) -> Task<bool> { co_return rt.on_runtime_thread(); }(rt))
                     .join();
    co_return inner.value() && std::this_thread::get_id() == caller && rt.on_runtime_thread();
  }(*rt, caller));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(rt->on_runtime_thread());
  // Usable again for a second call.
  EXPECT_EQ(block_on(*rt, []() -> Task<int> { co_return 3; }()).value(), 3);
}

TEST(Runtime, NamedRuntimeIsCreatedOnceWithNamedThreads) {
  auto& a = Runtime::named("kelvo-agents-py", 2);
  auto& b = Runtime::named("kelvo-agents-py", 8);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.worker_threads(), 2u);
  auto name = block_on(a, [](Runtime& rt) -> Task<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_TRUE(rt.on_runtime_thread());
    EXPECT_EQ(Runtime::current(), &rt);
    co_return std::string(buf);
  }(a));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "kelvo-agents-py");
  EXPECT_FALSE(a.on_runtime_thread());
}

// A plain thread that finishes what a task awaited resumes it in an inline scope (as a guest
// pool thread does); when that task then ends, the task that joined it carries on on the same
// thread rather than on a woken worker.
TEST(InlineTaskScope, ATaskJoiningOneThatEndsInlineCarriesOnOnThatThread) {
  struct Parked {
    std::mutex m;
    std::optional<boost::asio::any_completion_handler<void(int)>> handler;
    boost::asio::any_io_executor ex;
    std::uint64_t task = 0;
  };
  auto parked = std::make_shared<Parked>();
  std::promise<void> is_parked;
  auto child = [](std::shared_ptr<Parked> p, std::promise<void>& ready) -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    int v = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(
        [&](auto handler) {
          std::lock_guard lock(p->m);
          p->ex = boost::asio::get_associated_executor(handler);
          p->task = task_id_of(ex);
          p->handler.emplace(std::move(handler));
          ready.set_value();
        },
        boost::asio::use_awaitable);
    co_return v;
  };
  auto parent = [&]() -> Task<std::pair<int, std::thread::id>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto h = spawn(ex, child(parked, is_parked));
    auto r = co_await h.join();
    co_return std::pair{r ? *r : -1, std::this_thread::get_id()};
  };
  auto handle = spawn(pool_runtime(), parent());
  ASSERT_EQ(is_parked.get_future().wait_for(kHangGuard), std::future_status::ready);
  // The child parks on its own worker while the parent is still on the way to its join; a
  // child that ended before the parent awaited it would leave the parent on its own thread.
  // Nothing observable says the parent is suspended, so give it ample time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(parked->m);
    InlineTaskScope here(parked->task);
    boost::asio::dispatch(parked->ex, [h = std::move(*parked->handler)]() mutable { std::move(h)(7); });
  }
  auto r = handle.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 7);
  EXPECT_EQ(r->second, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelvo::runtime
