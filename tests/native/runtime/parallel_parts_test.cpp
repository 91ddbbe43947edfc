#include "runtime/parallel_parts.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/spawn.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

// What the parts saw: how often each ran, which slot ran it, on which thread.
struct Record {
  explicit Record(std::size_t parts) : runs(parts) {}
  std::vector<std::atomic<int>> runs;
  std::mutex m;
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (slot, part), as they ran
  std::vector<std::pair<std::size_t, std::thread::id>> threads;

  void saw(std::size_t part, std::size_t slot) noexcept {
    runs[part].fetch_add(1);
    std::lock_guard lock(m);
    order.emplace_back(slot, part);
    threads.emplace_back(slot, std::this_thread::get_id());
  }
};

TEST(RunParts, EveryPartOnceAndEachSlotInOrderOnOneThread) {
  Runtime rt("kelvo-test-par", 4);
  struct Case {
    std::size_t helpers, parts;
  };
  for (Case c : {Case{3, 200}, Case{3, 2}, Case{10, 5}, Case{0, 7}, Case{2, 1}, Case{3, 0}}) {
    Record rec(c.parts);
    run_parts(rt, c.helpers, c.parts, [&](std::size_t part, std::size_t slot) noexcept {
      // A little work, so that helpers get to take parts too.
      volatile double x = 0;
      for (int i = 0; i < 2000; ++i) x = x + i;
      rec.saw(part, slot);
    });
    for (std::size_t p = 0; p < c.parts; ++p) EXPECT_EQ(rec.runs[p].load(), 1) << "part " << p;
    std::vector<std::size_t> last(c.helpers + 1, 0);
    std::vector<char> seen(c.helpers + 1, 0);
    std::vector<std::thread::id> thread_of(c.helpers + 1);
    for (std::size_t i = 0; i < rec.order.size(); ++i) {
      const auto [slot, part] = rec.order[i];
      ASSERT_LE(slot, std::min(c.helpers, c.parts == 0 ? 0 : c.parts - 1));
      if (seen[slot]) {
        EXPECT_GT(part, last[slot]) << "slot " << slot;
        EXPECT_EQ(rec.threads[i].second, thread_of[slot]) << "slot " << slot << " moved threads";
      }
      seen[slot] = 1;
      last[slot] = part;
      thread_of[slot] = rec.threads[i].second;
    }
    // The caller is slot 0 and always takes part.
    if (c.parts > 0) {
      EXPECT_TRUE(seen[0]);
      EXPECT_EQ(thread_of[0], std::this_thread::get_id());
    }
  }
}

// Every worker is stuck elsewhere: the caller runs all parts itself and returns; the helpers
// it asked for start later, find nothing left and leave without touching the finished call.
TEST(RunParts, FinishesAloneWhenEveryWorkerIsBusy) {
  Runtime rt("kelvo-test-busy", 2);
  std::latch release(1);
  std::latch both_blocked(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(rt.executor(), [&] {
      both_blocked.count_down();
      release.wait();
    });
  }
  both_blocked.wait();
  std::vector<int> ran(50, 0);
  {
    std::vector<int>* target = &ran;
    run_parts(rt, 2, 50, [target](std::size_t part, std::size_t slot) noexcept {
      EXPECT_EQ(slot, 0u);
      ++(*target)[part];
    });
  }
  EXPECT_EQ(ran, std::vector<int>(50, 1));
  release.count_down();
  // The late helpers run now; a second call on the freed runtime still works.
  std::atomic<int> total{0};
  run_parts(rt, 1, 10, [&](std::size_t, std::size_t) noexcept { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 10);
}

// A worker of the runtime may call it too: it takes parts while the others help.
TEST(RunParts, FromAWorkerOfTheSameRuntime) {
  std::atomic<int> total{0};
  testing::run([](std::atomic<int>& t) -> Task<void> {
    run_parts(testing::pool_runtime(), 3, 40, [&](std::size_t, std::size_t) noexcept { t.fetch_add(1); });
    co_return;
  }(total));
  EXPECT_EQ(total.load(), 40);
}

TEST(RuntimeOwning, FindsTheRuntimeOfATaskExecutor) {
  Runtime& rt = testing::pool_runtime();
  Runtime* found = testing::run([]() -> Task<Runtime*> {
    co_return Runtime::owning(co_await boost::asio::this_coro::executor);
  }());
  EXPECT_EQ(found, &rt);
  EXPECT_EQ(Runtime::owning(rt.executor()), &rt);
  boost::asio::io_context foreign;
  EXPECT_EQ(Runtime::owning(foreign.get_executor()), nullptr);
  boost::asio::any_io_executor gone;
  {
    Runtime temporary("kelvo-test-tmp", 1);
    gone = temporary.executor();
    EXPECT_EQ(Runtime::owning(gone), &temporary);
  }
  EXPECT_EQ(Runtime::owning(gone), nullptr);
}

}  // namespace
}  // namespace kelvo::runtime
