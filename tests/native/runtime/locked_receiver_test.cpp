// One broadcast receiver read in turns: lag skipped, closing, and a cancelled read that an
// item had already woken handing the item on instead of losing it.
#include "runtime/locked_receiver.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using testing::pool_runtime;
using testing::run;

Task<std::optional<int>> read(std::shared_ptr<LockedReceiver<int>> stream) { co_return co_await stream->next(); }

TEST(LockedReceiver, SkipsWhatItLostAndEndsWhenTheSendersAreGone) {
  auto ch = broadcast::channel<int>(4).value();
  auto stream = std::make_shared<LockedReceiver<int>>(std::move(ch.second));
  for (int i = 0; i < 10; ++i) ch.first.send(i);
  EXPECT_EQ(run(read(stream)), std::optional<int>(6)) << "the oldest of the four kept";
  { auto gone = std::move(ch.first); }
  for (int i = 7; i < 10; ++i) EXPECT_EQ(run(read(stream)), std::optional<int>(i));
  EXPECT_EQ(run(read(stream)), std::nullopt);
  EXPECT_EQ(run(read(stream)), std::nullopt);
}

TEST(LockedReceiver, ACancelledReadNeverLosesAnItem) {
  // The item is sent right after the read is cancelled, so it often wakes the read before the
  // cancellation reaches it; whichever comes first, the next read must get the item.
  for (int round = 0; round < 200; ++round) {
    auto ch = broadcast::channel<int>(16).value();
    auto stream = std::make_shared<LockedReceiver<int>>(std::move(ch.second));
    // Started here, as an awaitable from Python is: it parks before this returns.
    auto reader = spawn_here_with_locals(pool_runtime(), TaskLocals{}, read(stream));
    reader.abort();
    ch.first.send(round);
    (void)reader.join_blocking();
    auto next = run(timeout(testing::kHangGuard, read(stream)));
    ASSERT_TRUE(next) << "round " << round << ": the item was lost";
    EXPECT_EQ(*next, std::optional<int>(round));
  }
}

Task<LockedReceiver<int>::Held> hold(std::shared_ptr<LockedReceiver<int>> stream) {
  co_return co_await LockedReceiver<int>::next_held(std::move(stream));
}

TEST(LockedReceiver, AHeldItemNotTakenGoesBackToTheFront) {
  auto ch = broadcast::channel<int>(8).value();
  auto stream = std::make_shared<LockedReceiver<int>>(std::move(ch.second));
  for (int i = 1; i <= 3; ++i) ch.first.send(i);
  { auto dropped = run(hold(stream)); }  // given up untaken: 1 goes back
  {
    auto held = run(hold(stream));
    EXPECT_EQ(held.take(), std::optional<int>(1)) << "the untaken item came first again";
    // Taking ends the hold: the next read need not wait for this one to go away.
    auto next = run(timeout(testing::kHangGuard, read(stream)));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, std::optional<int>(2));
  }
  { auto moved = run(hold(stream)); auto again = std::move(moved); }  // a moved hold puts back once
  EXPECT_EQ(run(read(stream)), std::optional<int>(3));
  { auto gone = std::move(ch.first); }
  auto end = run(hold(stream));
  EXPECT_EQ(end.take(), std::nullopt);
}

TEST(LockedReceiver, AHoldKeepsOtherReadersWaitingUntilItEnds) {
  auto ch = broadcast::channel<int>(8).value();
  auto stream = std::make_shared<LockedReceiver<int>>(std::move(ch.second));
  ch.first.send(7);
  ch.first.send(8);
  std::optional<LockedReceiver<int>::Held> held(run(hold(stream)));
  auto other = spawn_here_with_locals(pool_runtime(), TaskLocals{}, read(stream));
  EXPECT_FALSE(run(timeout(std::chrono::milliseconds(50), read(stream)))) << "a read waits while the hold lasts";
  held.reset();  // untaken: 7 goes back, and the waiting read gets it
  auto got = other.join_blocking();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<int>(7));
  EXPECT_EQ(run(read(stream)), std::optional<int>(8));
}

}  // namespace
}  // namespace kelvo::runtime
