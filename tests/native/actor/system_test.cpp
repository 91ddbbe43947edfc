/*
 * Exercises an actor system from outside: spawning under /user, holding and freeing names,
 * terminating, and calling back into the system from a handler. The test thread sends messages and
 * then waits on journals, which probes, the observer and the dead-letter listener fill while the
 * actors run on the runtime. Stopping is asynchronous, so a test that needs a name back, or an
 * actor gone, first waits for the observer's "stop" entry. Each test calls terminate before its
 * locals go away, and final counts are read after it without further waiting.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::actor {
namespace {

using namespace testing;
using Entries = std::vector<std::string>;

// Turns spawn and stop callbacks into journal lines, so a test can both wait for one actor's end
// and compare a whole lifecycle in order. The test keeps its own pointer to the journal, because
// the observer itself is handed to the system.
struct Notices final : SystemObserver {
  explicit Notices(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  void on_spawn(const ActorPath& path, const ActorPath& parent, std::string_view type) override {
    journal->add(fmt::format("spawn {} {} {}", path.to_string(), parent.to_string(), type));
  }
  void on_stop(const ActorPath& path) override { journal->add("stop " + path.to_string()); }
  std::shared_ptr<Journal> journal;
};

TEST(ActorSystem, NamesActorsUnderUser) {
  auto system = make_system("kelvo-host-h");
  EXPECT_EQ(system->name(), "kelvo-host-h");
  EXPECT_EQ(system->root_path().to_string(), "kact://kelvo-host-h/");
  EXPECT_EQ(system->user_path().to_string(), "kact://kelvo-host-h/user");
  auto ref = system->spawn_top_level(probe_props(std::make_shared<Journal>()), "agent-a").value();
  EXPECT_EQ(ref.path().to_string(), "kact://kelvo-host-h/user/agent-a");
  // The uid is a separate part of the path: it is 0 here and does not show in the printed form
  // compared above.
  EXPECT_EQ(ref.path().uid(), 0u);
  terminate(system);
}

TEST(ActorSystem, ANameIsTakenUntilItsActorHasLeft) {
  auto system = make_system();
  auto notices = std::make_shared<Journal>();
  // The observer has to be in place before the first spawn, or the exact list compared below would
  // lack its first entry.
  system->set_observer(std::make_shared<Notices>(notices));
  auto first_log = std::make_shared<Journal>(), second_log = std::make_shared<Journal>();
  auto first = system->spawn_top_level(probe_props(first_log), "a").value();
  EXPECT_EQ(ask(first, "x"), "x");

  auto again = system->spawn_top_level(probe_props(second_log), "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SpawnError::Kind::NameTaken);
  EXPECT_EQ(again.error().message(), "top-level actor name `a` already taken");
  EXPECT_EQ(ask(first, "y"), "x,y");  // the existing actor is untouched
  first.stop();
  // `stop` only asks for the stop. The name stays taken until the actor has left, so spawning "a"
  // again before this notice could still be refused.
  ASSERT_TRUE(notices->wait_for("stop kact://test/user/a"));
  EXPECT_TRUE(second_log->entries().empty());  // the refused spawn started nothing

  auto third = system->spawn_top_level(probe_props(second_log), "a");
  ASSERT_TRUE(third);
  // The answer is "z" and not "x,y,z": the new actor takes over the name but none of the old
  // state.
  EXPECT_EQ(ask(*third, "z"), "z");
  // Two spawns and one stop, in this order. The refused attempt must not have reached the
  // observer, or a further spawn line would stand before the stop.
  EXPECT_EQ(notices->entries(), (Entries{"spawn kact://test/user/a kact://test/user kelvo_test::Probe",
                                         "stop kact://test/user/a",
                                         "spawn kact://test/user/a kact://test/user kelvo_test::Probe"}));
  terminate(system);
  // Read without a wait, since terminate has to return only after the observer has heard of the
  // stop.
  EXPECT_EQ(notices->entries().back(), "stop kact://test/user/a");
}

// Eight threads race for the same 20 names, 160 attempts in all. No actor is stopped before the
// threads are joined, so a name once won stays taken: 20 attempts win and the other 7 * 20 = 140
// are refused.
TEST(ActorSystem, ConcurrentSpawnsOfOneNameHaveOneWinner) {
  auto system = make_system();
  auto journal = std::make_shared<Journal>();
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = system->spawn_top_level(probe_props(journal), fmt::format("n{}", i));
        (r ? won : lost)++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 20);
  EXPECT_EQ(lost.load(), 7 * 20);
  terminate(system);
  // Each attempt builds its own props, whose call counter starts anew, so each winner is
  // incarnation 1. A refused attempt that had started an actor anyway would push this count above
  // 20.
  EXPECT_EQ(journal->count("post_stop#1"), 20u);
}

TEST(ActorSystem, TerminateWithoutActorsMarksItAndWakesWaiters) {
  auto system = make_system();
  EXPECT_FALSE(system->is_terminated());
  // Started before terminate, so that it can already be waiting when the system ends; the second
  // call at the end of the test covers asking afterwards.
  auto waiter = runtime::spawn(test_runtime(), system->when_terminated());
  terminate(system);
  EXPECT_TRUE(system->is_terminated());
  auto r = runtime::block_on(test_runtime(), runtime::timeout(kHangGuard, waiter.join()));
  // The layers are, from the outside in, block_on, the timeout and the join; what remains inside
  // is the bool of `when_terminated`.
  ASSERT_TRUE(r && *r && **r);
  EXPECT_TRUE(***r);
  EXPECT_TRUE(run(system->when_terminated()));  // at once, once terminated
}

// An actor whose stop takes a while: terminate must wait for it, not for a fixed time.
class SlowStopper final : public Actor<int> {
 public:
  SlowStopper(std::shared_ptr<Journal> j, std::shared_ptr<std::atomic<int>> done) : journal_(std::move(j)), done_(std::move(done)) {}
  Task<void> handle(ActorContext<int>&, int) override { co_return; }
  // Counts only after the pause, so a terminate that returned too early would find `done_` below
  // the number of actors.
  Task<void> post_stop() override {
    auto pause = runtime::sleep(std::chrono::milliseconds(30));
    co_await std::move(pause);
    ++*done_;
    journal_->add("stopped");
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<std::atomic<int>> done_;
};

TEST(ActorSystem, TerminateWaitsForHundredsOfActorsToFinish) {
  constexpr int kActors = 400;
  auto system = make_system();
  auto notices = std::make_shared<Journal>();
  system->set_observer(std::make_shared<Notices>(notices));
  auto journal = std::make_shared<Journal>();
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<ActorRef<int>> refs;
  for (int i = 0; i < kActors; ++i) {
    Props<SlowStopper> props([journal, done] { return std::make_unique<SlowStopper>(journal, done); });
    refs.push_back(system->spawn_top_level(props, fmt::format("a{}", i)).value());
    // Leaves a few messages in each mailbox, so that terminate may meet actors that still have
    // work queued.
    for (int m = 0; m < 5; ++m) refs.back().tell(m);
  }
  terminate(system);
  EXPECT_TRUE(system->is_terminated());
  EXPECT_EQ(done->load(), kActors);
  std::size_t stops = 0;
  // `rfind` with position 0 matches only at the start, which makes it a prefix test; each match
  // adds 1.
  for (const auto& e : notices->entries()) stops += e.rfind("stop ", 0) == 0;
  EXPECT_EQ(stops, static_cast<std::size_t>(kActors));
  // Every name is free again, and spawning after terminate works.
  for (int i = 0; i < kActors; i += 37) {
    // Steps of 37 sample 11 of the 400 names, from a0 and a37 up to a370.
    Props<SlowStopper> props([journal, done] { return std::make_unique<SlowStopper>(journal, done); });
    EXPECT_TRUE(system->spawn_top_level(props, fmt::format("a{}", i)));
  }
  terminate(system);
}

TEST(ActorSystem, TerminateCanBeBoundedAndLeavesTheSystemUnmarked) {
  auto system = make_system();
  auto journal = std::make_shared<Journal>();
  auto ref = system->spawn_top_level(probe_props(journal), "stuck").value();
  // The sender has to stay alive as well as unsent: dropping it would also end the handler's wait
  // and let terminate finish.
  auto gate = tell_held(ref, "a");
  ASSERT_TRUE(journal->wait_for("holding:a"));
  // The handler in hand never returns while the gate is shut: terminate cannot finish.
  auto r = runtime::block_on(test_runtime(), runtime::timeout(std::chrono::milliseconds(20), system->terminate()));
  ASSERT_TRUE(r);
  // The outer result only says that block_on worked; the empty inner one is the timeout running
  // out.
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(system->is_terminated());
  (void)gate.send(1);
  terminate(system);
  // Two terminate calls reached this actor, yet its stop hook ran once.
  EXPECT_EQ(journal->count("post_stop#1"), 1u);
}

TEST(ActorSystem, HandlersMayUseTheSystemFreely) {
  auto system = make_system();
  auto notices = std::make_shared<Journal>();
  system->set_observer(std::make_shared<Notices>(notices));
  auto dead = std::make_shared<Journal>();
  system->set_dead_letter_listener(std::make_shared<DeadLetterLog>(dead));
  auto journal = std::make_shared<Journal>();
  auto ref = system->spawn_top_level(probe_props(journal), "busy").value();
  auto gone = system->spawn_top_level(probe_props(std::make_shared<Journal>()), "gone").value();
  gone.stop();
  // Waiting here makes sure that the message sent to `gone` from the handler below finds an ended
  // actor and becomes a dead letter.
  ASSERT_TRUE(notices->wait_for("stop kact://test/user/gone"));

  ProbeMsg msg;
  msg.text = "work";
  // This runs on a runtime thread and borrows the test's locals, so the test must not leave their
  // scope before "busy" has stopped.
  msg.act = [&](ActorContext<ProbeMsg>& ctx) {
    auto sys = ctx.system();
    // A failing ASSERT leaves only this lambda. The `stop` at its end would then be skipped and
    // the wait for "busy" would run into the hang guard.
    ASSERT_TRUE(sys);
    EXPECT_FALSE(sys->spawn_top_level(probe_props(journal), "busy"));  // its own name
    EXPECT_TRUE(sys->spawn_top_level(probe_props(std::make_shared<Journal>()), "child-like"));
    // Swaps the listener from inside a handler; the new one writes to the same journal, so the
    // check below does not depend on which of them hears the letter.
    sys->set_dead_letter_listener(std::make_shared<DeadLetterLog>(dead));
    tell(gone, "into the void");
    ctx.self().stop();
  };
  ref.tell(std::move(msg));
  ASSERT_TRUE(notices->wait_for("stop kact://test/user/busy"));
  ASSERT_TRUE(dead->wait_for("dead:kact://test/user/gone|-|kelvo::actor::testing::ProbeMsg"));
  terminate(system);
}

// A periodic tick an actor schedules for itself through its system's scheduler.
TEST(ActorSystem, ActorsScheduleTimersThroughTheirSystem) {
  auto system = make_system();
  auto journal = std::make_shared<Journal>();
  auto ref = system->spawn_top_level(probe_props(journal), "ticker").value();
  auto flag = std::make_shared<std::optional<CancelFlag>>();
  std::mutex flag_mutex;
  ProbeMsg msg;
  msg.text = "arm";
  msg.act = [&](ActorContext<ProbeMsg>& ctx) {
    // The timer task needs a reference of its own, because it goes on running after this handler
    // call and its `ctx` are over.
    auto self = ctx.self();
    // Held until the flag is stored. Ticks may arrive before the assignment is done, and the test
    // thread takes the same mutex before it dereferences the optional, so it cannot find it empty.
    std::lock_guard lock(flag_mutex);
    *flag = ctx.system()->scheduler()->schedule_repeating_task(std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                               [self] { tell(self, "tick"); });
  };
  ref.tell(std::move(msg));
  // One tick could come from a one-shot timer; three show that the task repeats.
  ASSERT_TRUE(journal->wait_for("handle:tick", 3));
  {
    std::lock_guard lock(flag_mutex);
    (*flag)->cancel();
  }
  terminate(system);
}

}  // namespace
}  // namespace kelvo::actor
