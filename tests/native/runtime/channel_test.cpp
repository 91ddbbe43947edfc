/*
 * Exercises three kinds of channel: a many-to-one queue, a single-value channel and a broadcast to
 * all subscribers. The same ends are driven from coroutines, through run or spawn, and from plain
 * threads, through the blocking calls. Much of it concerns endings: a channel closes when its last
 * sender is destroyed, and what is still queued is delivered first. Tests therefore drop an end by
 * moving it into a short-lived local, and where that happens relative to a join or a receive loop
 * decides whether the loop ends.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::pool_runtime;
using testing::run;

// ---- mpsc ----

TEST(Mpsc, ClosesOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(tx2.try_send(3));
  { auto gone = std::move(tx2); }
  std::vector<int> got;
  // The coroutine lambda takes its state as parameters because those are stored in the coroutine
  // frame, whereas captures would die with the temporary lambda. The references stay valid since
  // run waits for the result.
  auto r = run([](mpsc::Receiver<int>& rx, std::vector<int>& got) -> Task<boost::system::error_code> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) co_return v.error();
      got.push_back(*v);
    }
  }(rx, got));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r, runtime_errc::closed);
}

TEST(Mpsc, SendingToADroppedReceiverFails) {
  auto [tx, rx] = mpsc::channel<std::string>(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("x").error(), runtime_errc::closed);
  // Reports the closed channel at once; with no receiver left, waiting for room could never end.
  EXPECT_EQ(tx.send_blocking("x").error(), runtime_errc::closed);
  EXPECT_EQ(run(tx.send("x")).error(), runtime_errc::closed);
}

TEST(Mpsc, BoundedSendWaitsForRoom) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error(), runtime_errc::full);
  // A plain thread blocks until the task below makes room.
  std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send_blocking(2)); });
  // Taking the first item frees the only slot, which lets the producer put in the 2 that the
  // second receive returns.
  auto first = run(rx.recv());
  auto second = run(rx.recv());
  // Joined only after receiving: a producer still waiting for room would otherwise never finish.
  producer.join();
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 2);
}

// A send that hands its receiver over to the sending thread delivers exactly as send does:
// every item once and in order to a consumer running meanwhile, waiting for room in a full
// queue, and `closed` once the receiver is gone.
TEST(Mpsc, WakingHereDeliversAsSendDoes) {
  for (bool here : {false, true}) {
    SCOPED_TRACE(here ? "send_waking_here" : "send");
    // With room for 2 and 300 items to send, the sender can run into a full queue, so the waiting
    // path is covered as well.
    auto [tx, rx] = mpsc::channel<int>(2);
    constexpr int kItems = 300;
    auto got = run([](mpsc::Sender<int> tx, mpsc::Receiver<int> rx, bool here) -> Task<std::vector<int>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto consumer = spawn(ex, [](mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
        std::vector<int> seen;
        while (auto v = co_await rx.recv()) seen.push_back(*v);
        co_return seen;
      }(std::move(rx)));
      for (int i = 0; i < kItems; ++i) {
        auto sent = here ? co_await tx.send_waking_here(i) : co_await tx.send(i);
        // A single -1, or -2 below for a failed consumer, makes the size check fail and tells the
        // two cases apart.
        if (!sent) co_return std::vector<int>{-1};
      }
      { auto gone = std::move(tx); }
      // The sender has to be gone by now. The consumer loops until the channel closes, so joining
      // it with a live sender would wait forever.
      auto seen = co_await consumer.join();
      co_return seen ? std::move(*seen) : std::vector<int>{-2};
    }(std::move(tx), std::move(rx), here));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);

    auto [tx2, rx2] = mpsc::channel<int>(1);
    { auto gone = std::move(rx2); }
    auto refused = run(here ? tx2.send_waking_here(1) : tx2.send(1));
    EXPECT_EQ(refused.error(), runtime_errc::closed);
  }
}

TEST(Mpsc, PlainThreadsOnBothEnds) {
  auto [tx, rx] = mpsc::channel<int>(2);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      // The value encodes its origin: item 203 of producer 2 is 2 * 500 + 203 = 1203, which the
      // reader takes apart again by dividing by 500.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send_blocking(p * kPerProducer + i));
    });
  { auto gone = std::move(tx); }
  // Starts at -1 so that the very first value, 0, counts as an increase. The original sender was
  // dropped just above; while it lived, the loop below would never see the close.
  std::vector<int> last(3, -1);
  int count = 0;
  for (;;) {
    auto v = rx.recv_blocking();
    if (!v) {
      EXPECT_EQ(v.error(), runtime_errc::closed);
      break;
    }
    // Each producer's items arrive in its own order.
    int p = *v / kPerProducer;
    EXPECT_GT(*v, last[p]);
    last[p] = *v;
    ++count;
  }
  // The queue has been drained to its close, so no producer can still be waiting for room.
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 3 * kPerProducer);
}

TEST(Mpsc, CancelledReceiveLosesNoItem) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // Two layers of result: the outer one tells whether the time ran out, the inner one is what the
  // receive itself returned.
  auto r = run([](mpsc::Receiver<int>& rx) -> Task<boost::system::result<boost::system::result<int>>> {
    co_return co_await timeout(10ms, rx.recv());
  }(rx));
  // The receive timed out and was cancelled; an item sent afterwards is still there.
  EXPECT_EQ(r.error(), runtime_errc::timed_out);
  ASSERT_TRUE(tx.try_send(9));
  EXPECT_EQ(run(rx.recv()).value(), 9);
}

TEST(Mpsc, CancelledSendLeavesTheQueueConsistent) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto r = run([](mpsc::Sender<int>& tx) -> Task<boost::system::result<boost::system::result<void>>> {
    co_return co_await timeout(10ms, tx.send(2));
  }(tx));
  EXPECT_EQ(r.error(), runtime_errc::timed_out);
  // The 1 sent first is still there, and the cancelled 2 was never queued.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), runtime_errc::empty);
  // The parked sender left the queue: a new send goes through at once.
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Mpsc, BlockingCallsRefusedOnARuntimeThread) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto codes = run([](mpsc::Sender<int>& tx, mpsc::Receiver<int>& rx) -> Task<std::vector<boost::system::error_code>> {
    // The queue is empty and has room for the 1, yet the send is refused: the calling thread
    // decides, not whether the call would really block.
    co_return std::vector<boost::system::error_code>{tx.send_blocking(1).error(), rx.recv_blocking().error()};
  }(tx, rx));
  for (auto& c : codes) EXPECT_EQ(c, runtime_errc::blocking_on_runtime_thread);
}

// ---- one-shot ----

TEST(Oneshot, ValueFromAForeignThread) {
  auto [tx, rx] = oneshot::channel<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
  auto r = run(rx.recv());
  t.join();
  EXPECT_EQ(r.value(), "done");
  // Once the value is taken the receiver reports closed, not empty, since nothing more can come.
  EXPECT_EQ(rx.try_recv().error(), runtime_errc::closed);
}

TEST(Oneshot, ClosedWhenTheSenderIsDroppedUnsent) {
  auto [tx, rx] = oneshot::channel<int>();
  // While the sender lives and has sent nothing, the answer is empty; closed comes only after it
  // is destroyed.
  EXPECT_EQ(rx.try_recv().error(), runtime_errc::empty);
  // The sender dies with the thread's closure. The short sleep gives the receive below time to be
  // waiting when that happens.
  std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(1ms); });
  auto r = run(rx.recv());
  t.join();
  EXPECT_EQ(r.error(), runtime_errc::closed);
}

// Counts destructions, so a dropped value is seen to be destroyed exactly once.
struct Tracked {
  explicit Tracked(std::atomic<int>* c) : count(c) {}
  // The pointer moves along and the source is nulled, so moved-from objects are not counted when
  // they are destroyed.
  Tracked(Tracked&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (count) ++*count;
  }
  std::atomic<int>* count;
};

TEST(Oneshot, SendAfterTheReceivingTaskWasCancelledDropsTheValue) {
  std::atomic<int> destroyed{0};
  auto [tx, rx] = oneshot::channel<Tracked>();
  // The task owns the receiver, so ending the task destroys it.
  auto h = spawn(pool_runtime(), [](oneshot::Receiver<Tracked> rx) -> Task<void> {
    (void)co_await rx.recv();
  }(std::move(rx)));
  h.abort();
  // Waiting for the cancelled task comes first: only when it has ended is the receiver sure to be
  // gone, whether the abort struck before or during its wait.
  ASSERT_TRUE(h.join_blocking().error().is_cancelled());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(Tracked(&destroyed)).error(), runtime_errc::closed);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(tx.send(Tracked(&destroyed)).error(), runtime_errc::closed);  // spent
}

TEST(Oneshot, CancelledWaitKeepsALaterValue) {
  auto [tx, rx] = oneshot::channel<int>();
  auto r = run([](oneshot::Receiver<int>& rx) -> Task<boost::system::result<boost::system::result<int>>> {
    co_return co_await timeout(5ms, rx.recv());
  }(rx));
  EXPECT_EQ(r.error(), runtime_errc::timed_out);
  ASSERT_TRUE(tx.send(4));
  // Only the wait was cancelled. The receiver belongs to the test and stays open, so the later
  // value arrives.
  EXPECT_EQ(rx.recv_blocking().value(), 4);
}

// ---- broadcast ----

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
  struct Case {
    std::size_t requested, expected;
  };
  for (auto c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{256, 256}, Case{300, 512}, Case{512, 512}, Case{513, 1024}}) {
    auto ch = broadcast::channel<int>(c.requested);
    ASSERT_TRUE(ch) << c.requested;
    EXPECT_EQ(ch->first.capacity(), c.expected) << c.requested;
  }
  EXPECT_EQ(broadcast::channel<int>(0).error(), runtime_errc::capacity_zero);
  EXPECT_EQ(broadcast::channel<int>(0).error().message(), "broadcast channel capacity cannot be zero");
  // This is half the range of size_t plus one, already a power of two, so it is refused for its
  // size and not because rounding up overflows.
  EXPECT_EQ(broadcast::channel<int>(std::numeric_limits<std::size_t>::max() / 2 + 1).error(),
            runtime_errc::capacity_overflow);
}

TEST(Broadcast, EachReceiverGetsWhatWasSentAfterItSubscribed) {
  auto ch = broadcast::channel<int>(8).value();
  auto& tx = ch.first;
  auto& early = ch.second;
  // The return value is the number of receivers subscribed at that moment: one here, two after the
  // subscription below.
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(early.try_recv().value(), 1);
  EXPECT_EQ(early.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().error().code, runtime_errc::empty);
}

TEST(Broadcast, SendWithoutReceiversIsDiscarded) {
  auto ch = broadcast::channel<int>(4).value();
  auto tx = std::move(ch.first);
  { auto gone = std::move(ch.second); }
  // Nobody is subscribed, so the count is 0 and the item is not kept for the receiver that
  // subscribes next.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().error().code, runtime_errc::empty);
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestKeptItem) {
  auto ch = broadcast::channel<int>(512).value();
  auto& tx = ch.first;
  auto& rx = ch.second;
  for (int i = 0; i < 600; ++i) tx.send(i);
  auto lag = run(rx.recv());
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().code, runtime_errc::lagged);
  // Of 600 items the last 512 are kept, so 0 to 87 are gone: 600 - 512 = 88.
  EXPECT_EQ(lag.error().skipped, 88u);
  { auto gone = std::move(tx); }
  // The lag is reported once; then every kept item in order, then the close.
  for (int i = 88; i < 600; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << i;
    ASSERT_EQ(*v, i);
  }
  EXPECT_EQ(run(rx.recv()).error().code, runtime_errc::closed);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoes) {
  auto ch = broadcast::channel<std::string>(4).value();
  auto tx2 = ch.first;
  auto rx = std::move(ch.second);
  // Both senders move into the thread, so after the first is dropped the second alone keeps the
  // channel open for "b". The close comes when the closure is destroyed.
  std::thread t([tx = std::move(ch.first), tx2 = std::move(tx2)]() mutable {
    tx.send("a");
    { auto gone = std::move(tx); }
    tx2.send("b");
  });
  std::vector<std::string> got;
  for (;;) {
    auto v = rx.recv_blocking();
    if (!v) {
      EXPECT_EQ(v.error().code, runtime_errc::closed);
      break;
    }
    got.push_back(*v);
  }
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Broadcast, WaitingReceiversInTasksAllWake) {
  auto ch = broadcast::channel<int>(4).value();
  auto tx = std::move(ch.first);
  auto results = run([](broadcast::Sender<int>& tx) -> Task<std::vector<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < 3; ++i)
      hs.push_back(spawn(ex, [](broadcast::Receiver<int> rx) -> Task<int> {
        auto v = co_await rx.recv();
        co_return v ? *v : -1;
      }(tx.subscribe())));
    // Gives the three tasks time to start waiting, so that the send has to wake them. Their
    // receivers were subscribed when spawned, so a slow one would still find the item.
    co_await sleep(2ms);
    tx.send(5);
    std::vector<int> out;
    for (auto& r : co_await join_all(std::move(hs))) out.push_back(r.value());
    co_return out;
  }(tx));
  EXPECT_EQ(results, (std::vector<int>{5, 5, 5}));
}

}  // namespace
}  // namespace kelvo::runtime
