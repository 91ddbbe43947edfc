// The lane: jobs run one after another on the thread that came first; a job that blocks loses
// the lane after its overrun (a shared wait not counted), or at once when it gives the lane up.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/lane.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using testing::Gate;
using testing::kHangGuard;

// Long enough that a thread descheduled on a busy machine between two steps of one job does not
// pass for one that blocks.
constexpr auto kShortOverrun = std::chrono::milliseconds(20);
constexpr auto kLongOverrun = std::chrono::seconds(60);  // never reached by a test

struct Ran {
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> order;
  void add(int i) {
    std::lock_guard lock(m);
    order.emplace_back(i, std::this_thread::get_id());
  }
};

TEST(Lane, JobsQueuedMeanwhileRunOnTheThreadInTheLaneInOrder) {
  BlockingPool pool("kelvo-test-lane", 8);
  Lane lane(pool, Lane::Options{kLongOverrun});
  Ran ran;
  Gate queued;
  std::promise<void> in_lane, last;
  std::thread first([&] {
    lane.run_or_queue(Lane::Job([&] {
      ran.add(0);
      in_lane.set_value();
      EXPECT_TRUE(queued.wait());
      EXPECT_EQ(Lane::queued_behind(), 3u);
    }));
    EXPECT_FALSE(Lane::in_lane());
  });
  // Another thread finds the lane taken: its jobs queue and it goes on at once.
  ASSERT_EQ(in_lane.get_future().wait_for(kHangGuard), std::future_status::ready);
  std::thread other([&] {
    for (int i = 1; i <= 3; ++i) {
      lane.run_or_queue(Lane::Job([&, i] {
        ran.add(i);
        if (i == 3) last.set_value();
      }));
    }
    EXPECT_EQ(Lane::queued_behind(), 0u);  // not in the lane
    queued.release();
  });
  other.join();
  first.join();
  ASSERT_EQ(last.get_future().wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(ran.order.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ran.order[i].first, i);
    EXPECT_EQ(ran.order[i].second, ran.order[0].second) << "job " << i;
  }
  EXPECT_EQ(lane.handed_over(), 0u);
}

TEST(Lane, AJobTheHolderQueuesRunsNextInItsTurn) {
  BlockingPool pool("kelvo-test-lane", 4);
  Lane lane(pool, Lane::Options{kLongOverrun});
  Ran ran;
  lane.run_or_queue(Lane::Job([&] {
    ran.add(0);
    lane.run_or_queue(Lane::Job([&] { ran.add(1); }));  // queued, never nested
    EXPECT_EQ(ran.order.size(), 1u);
  }));
  ASSERT_EQ(ran.order.size(), 2u);  // both before run_or_queue returned
  EXPECT_EQ(ran.order[1].second, std::this_thread::get_id());
}

TEST(Lane, AJobThatBlocksLosesTheLaneAfterItsOverrun) {
  BlockingPool pool("kelvo-test-lane", 4);
  Lane lane(pool, Lane::Options{kShortOverrun});
  Gate stuck;
  std::promise<std::thread::id> blocked_on, second_on;
  std::thread first([&] {
    lane.run_or_queue(Lane::Job([&] {
      blocked_on.set_value(std::this_thread::get_id());
      EXPECT_TRUE(stuck.wait());
    }));
  });
  auto blocked = blocked_on.get_future();
  ASSERT_EQ(blocked.wait_for(kHangGuard), std::future_status::ready);
  lane.submit(Lane::Job([&] { second_on.set_value(std::this_thread::get_id()); }));
  // It runs while the first still blocks: the watch handed the lane to the pool.
  auto second = second_on.get_future();
  ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_NE(second.get(), blocked.get());
  EXPECT_EQ(lane.handed_over(), 1u);
  stuck.release();
  first.join();
}

TEST(Lane, AJobQueuedWhileTheHolderTakesTheLastOneIsStillWatched) {
  // The holder takes the last queued job, which blocks, while another thread queues one more:
  // that one must still be handed on after the overrun, never left behind the blocked job.
  BlockingPool pool("kelvo-test-lane", 8);
  Lane lane(pool, Lane::Options{kShortOverrun});
  // Long enough that only a job left behind the blocked one waits it out, however loaded the
  // machine: the watch hands the lane on after kShortOverrun.
  constexpr auto kBlockCap = std::chrono::seconds(2);
  int late = 0;
  for (int round = 0; round < 300 && late == 0; ++round) {
    std::atomic<bool> holding{false}, second_queued{false}, first_ending{false}, third_ran{false},
        second_done{false};
    std::mutex m;
    std::condition_variable cv;
    auto third = [&] {
      std::lock_guard lock(m);
      third_ran = true;
      cv.notify_all();
    };
    auto second = [&] {  // blocks until the third has run, for kBlockCap at most
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, kBlockCap, [&] { return third_ran.load(); })) ++late;
      second_done = true;
      cv.notify_all();
    };
    std::thread holder([&] {
      lane.run_or_queue(Lane::Job([&] {
        holding = true;
        while (!second_queued.load()) std::this_thread::yield();
        first_ending = true;
      }));
    });
    std::thread queuer([&] {
      while (!holding.load()) std::this_thread::yield();
      lane.run_or_queue(Lane::Job(second));  // the lane is taken: queued
      second_queued = true;
      while (!first_ending.load()) {
      }
      lane.run_or_queue(Lane::Job(third));
    });
    queuer.join();
    holder.join();
    // The second job still uses this round's state until it has returned.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return third_ran.load() && second_done.load(); }));
  }
  EXPECT_EQ(late, 0) << "a job waited behind one that blocked until it gave up";
}

TEST(Lane, TimeInASharedWaitDoesNotCountTowardTheOverrun) {
  BlockingPool pool("kelvo-test-lane", 4);
  Lane lane(pool, Lane::Options{kShortOverrun});
  std::atomic<bool> waiting{false};
  Ran ran;
  std::promise<void> second_done;
  std::thread first([&] {
    lane.run_or_queue(Lane::Job([&] {
      Lane::SharedWait for_the_resource;
      waiting.store(true);
      std::this_thread::sleep_for(kShortOverrun * 10);
      ran.add(0);
    }));
  });
  while (!waiting.load()) std::this_thread::yield();
  lane.submit(Lane::Job([&] {
    ran.add(1);
    second_done.set_value();
  }));
  ASSERT_EQ(second_done.get_future().wait_for(kHangGuard), std::future_status::ready);
  first.join();
  ASSERT_EQ(ran.order.size(), 2u);
  EXPECT_EQ(ran.order[0].first, 0);  // not handed over while the first waited
  EXPECT_EQ(ran.order[1].second, ran.order[0].second);
  EXPECT_EQ(lane.handed_over(), 0u);
}

TEST(Lane, AJobGivingTheLaneUpHandsTheQueueOnAtOnce) {
  BlockingPool pool("kelvo-test-lane", 4);
  Lane lane(pool, Lane::Options{kLongOverrun});
  Gate stuck;
  std::promise<void> inside, second_done;
  std::thread first([&] {
    lane.run_or_queue(Lane::Job([&] {
      inside.set_value();
      Lane::give_up_here();
      EXPECT_FALSE(Lane::in_lane());
      EXPECT_EQ(Lane::queued_behind(), 0u);
      EXPECT_TRUE(stuck.wait());
    }));
  });
  ASSERT_EQ(inside.get_future().wait_for(kHangGuard), std::future_status::ready);
  // Queued after the give-up or before it, it runs while the first still blocks.
  lane.submit(Lane::Job([&] { second_done.set_value(); }));
  EXPECT_EQ(second_done.get_future().wait_for(kHangGuard), std::future_status::ready);
  stuck.release();
  first.join();
}

TEST(Lane, SubmittedJobsRunOnAPoolThreadWhenTheLaneIsFree) {
  BlockingPool pool("kelvo-test-lane", 4);
  Lane lane(pool, Lane::Options{kLongOverrun});
  std::promise<std::thread::id> on;
  lane.submit(Lane::Job([&] { on.set_value(std::this_thread::get_id()); }));
  auto f = on.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kelvo::runtime
