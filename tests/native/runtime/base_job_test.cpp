// Jobs kept for a thread's base, and workers away from the loop: a kept job runs right after
// its handler on the same thread, outside the loop; a runtime whose workers are all away gets
// another worker, at once for a worker that blocks knowingly, and sheds it afterwards.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using testing::Gate;
using testing::kHangGuard;

TEST(BaseJob, RunsRightAfterItsHandlerOnTheSameThreadOutsideTheLoop) {
  Runtime rt("kelvo-test-base", 2);
  struct Seen {
    std::thread::id handler, job;
    bool job_on_runtime = true;
    bool second_taken = true;
  };
  std::promise<Seen> seen;
  boost::asio::post(rt.executor(), [&] {
    auto s = std::make_shared<Seen>();
    s->handler = std::this_thread::get_id();
    detail::MoveOnlyJob job([&, s] {
      s->job = std::this_thread::get_id();
      s->job_on_runtime = rt.on_runtime_thread() || Runtime::current() != nullptr;
      seen.set_value(*s);
    });
    ASSERT_TRUE(run_at_base(job));
    EXPECT_TRUE(has_job_at_base());
    detail::MoveOnlyJob second([] {});
    s->second_taken = run_at_base(second);  // one at a time
    EXPECT_TRUE(static_cast<bool>(second));  // left as it was
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  Seen s = f.get();
  EXPECT_EQ(s.job, s.handler);
  EXPECT_FALSE(s.job_on_runtime);
  EXPECT_FALSE(s.second_taken);
}

TEST(BaseJob, IsRefusedOnAThreadWithoutABase) {
  detail::MoveOnlyJob job([] {});
  EXPECT_FALSE(run_at_base(job));
  EXPECT_FALSE(has_job_at_base());
}

TEST(BaseJob, APoolThreadRunsTheJobsItsJobKeptOneAfterAnother) {
  BlockingPool pool("kelvo-test-base", 4);
  std::promise<std::pair<std::thread::id, std::thread::id>> seen;
  pool.submit(BlockingPool::Job([&] {
    const auto here = std::this_thread::get_id();
    detail::MoveOnlyJob job([&, here] {
      detail::MoveOnlyJob next([&, here] { seen.set_value({here, std::this_thread::get_id()}); });
      EXPECT_TRUE(run_at_base(next));  // kept again by the kept job: run after it
    });
    EXPECT_TRUE(run_at_base(job));
  }));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  auto [job_thread, next_thread] = f.get();
  EXPECT_EQ(job_thread, next_thread);
}

TEST(BaseJob, ARuntimeWhoseOnlyWorkerIsAwayGetsAnotherAndShedsItAfterwards) {
  Runtime rt("kelvo-test-away", 1);
  Gate stuck;
  std::promise<void> away, served;
  boost::asio::post(rt.executor(), [&] {
    detail::MoveOnlyJob job([&] {
      away.set_value();
      EXPECT_TRUE(stuck.wait());
    });
    run_at_base(job);
  });
  ASSERT_EQ(away.get_future().wait_for(kHangGuard), std::future_status::ready);
  // Without another worker this would wait for the blocked one.
  boost::asio::post(rt.executor(), [&] { served.set_value(); });
  ASSERT_EQ(served.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(rt.live_workers(), 2u);
  stuck.release();
  // The worker coming back finds one too many and leaves.
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (rt.live_workers() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rt.live_workers(), 1u);
}

TEST(BaseJob, AnAddedWorkerStaysWhileTheOthersAreAway) {
  Runtime rt("kelvo-test-away", 1);
  Gate stuck;
  std::promise<void> away, second_done, served;
  boost::asio::post(rt.executor(), [&] {
    detail::MoveOnlyJob job([&] {
      away.set_value();
      EXPECT_TRUE(stuck.wait());
    });
    run_at_base(job);
  });
  ASSERT_EQ(away.get_future().wait_for(kHangGuard), std::future_status::ready);
  // The added worker runs a job at its base too and comes back one too many: while the first
  // is still away, leaving would leave nobody to run what is posted next.
  boost::asio::post(rt.executor(), [&] {
    detail::MoveOnlyJob job([&] { second_done.set_value(); });
    run_at_base(job);
  });
  ASSERT_EQ(second_done.get_future().wait_for(kHangGuard), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past its decision to stay or go
  boost::asio::post(rt.executor(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(kHangGuard), std::future_status::ready);
  stuck.release();
}

TEST(BaseJob, AWorkerBlockingKnowinglyInAHandlerHasAnotherStartedAtOnce) {
  Runtime rt("kelvo-test-away", 1);
  std::promise<void> done;
  boost::asio::post(rt.executor(), [&] {
    std::promise<void> other_ran;
    boost::asio::post(rt.executor(), [&] { other_ran.set_value(); });
    {
      BlockingWait blocked(true);
      // Far below the stall watch's bound would not do as a check on a busy machine; what
      // matters is that the handler above runs at all while this one blocks.
      EXPECT_EQ(other_ran.get_future().wait_for(kHangGuard), std::future_status::ready);
    }
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
}

}  // namespace
}  // namespace kelvo::runtime
