/*
 * Checks that the end of an actor is reported to its watchers, whether they registered through
 * their context, by a Watch control message, behind a queued stop or after the target had ended. A
 * watching probe shows the notice as "on_terminated#1" in its journal, while a forwarding
 * reference shows it as a line written by its sink. Waiting for an entry proves only that one
 * notice came. Tests that then count notices first pass an ordinary message through the watcher,
 * since control messages are handled ahead of those.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::actor {
namespace {

using namespace testing;
using Entries = std::vector<std::string>;

// Journals every control message a forwarding reference receives.
struct RecordingSink final : ForwardingSink<ProbeMsg> {
  explicit RecordingSink(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  void accept(Envelope<ProbeMsg> envelope) override { journal->add("sink:" + envelope.message.text); }
  // A Terminated notice is logged with the path's elements only, for example "/user/target"
  // without the system's address. Other control messages appear by their variant index, so an
  // unexpected one still leaves a trace.
  void accept_system(SystemMessage message) override {
    if (auto* t = std::get_if<SystemMessage::Terminated>(&message.kind()))
      journal->add("sink:terminated " + t->path.elements_string());
    else
      journal->add(fmt::format("sink:system {}", message.kind().index()));
  }
  std::shared_ptr<Journal> journal;
};

// Builds a reference with a freely chosen path whose traffic ends in a journal instead of an
// actor. The path may be that of a live actor, which is how a test makes two different references
// look like one watcher.
ActorRef<ProbeMsg> forwarding(ActorPath path, std::shared_ptr<Journal> journal) {
  return ActorRef<ProbeMsg>::forwarding(
      std::move(path), [](ProbeMsg m, std::optional<AnyActorRef> s) { return Envelope<ProbeMsg>{std::move(m), std::move(s)}; },
      std::make_shared<RecordingSink>(std::move(journal)));
}

// Runs `act` inside the actor's handler and waits until it has.
void act(const ActorRef<ProbeMsg>& ref, std::function<void(ActorContext<ProbeMsg>&)> f) {
  auto [tx, rx] = runtime::oneshot::channel<std::string>();
  ProbeMsg msg;
  // The probe adds this text to its state, so a later `ask` with "x" on the same incarnation would
  // answer "act,x".
  msg.text = "act";
  msg.act = std::move(f);
  // The probe replies only after `f` has returned, so an answer means that it has run to its end.
  // Callers rely on this when their lambdas capture locals by reference.
  msg.reply = std::move(tx);
  ref.tell(std::move(msg));
  auto r = runtime::block_on(test_runtime(), runtime::timeout(kHangGuard, rx.recv()));
  ASSERT_TRUE(r && *r && **r);
}

TEST(DeathWatch, EveryWatcherIsToldOnceByPath) {
  auto system = make_system();
  auto target_log = std::make_shared<Journal>();
  auto target = system->spawn_top_level(probe_props(target_log), "target").value();
  auto w1_log = std::make_shared<Journal>(), w2_log = std::make_shared<Journal>(), sink_log = std::make_shared<Journal>();
  auto w1 = system->spawn_top_level(probe_props(w1_log), "w1").value();
  auto w2 = system->spawn_top_level(probe_props(w2_log), "w2").value();

  ASSERT_TRUE(target.send_system(SystemMessage::Watch{w1}));
  // A second record with w1's path counts as the same watcher.
  ASSERT_TRUE(target.send_system(SystemMessage::Watch{forwarding(w1.path(), sink_log)}));
  ASSERT_TRUE(target.send_system(SystemMessage::Watch{w1}));
  ASSERT_TRUE(target.send_system(SystemMessage::Watch{w2}));
  // Four Watch messages leave two watchers: three carry w1's path and one w2's. They were sent
  // before this ordinary message and are handled ahead of it, so all four have been counted by
  // now.
  act(target, [](ActorContext<ProbeMsg>& ctx) { EXPECT_EQ(ctx.watchers().size(), 2u); });
  target.stop();

  ASSERT_TRUE(w1_log->wait_for("on_terminated#1"));
  ASSERT_TRUE(w2_log->wait_for("on_terminated#1"));
  // Control messages go first, so a second notice would be handled before these answers.
  EXPECT_TRUE(ask(w1, "after"));
  EXPECT_TRUE(ask(w2, "after"));
  EXPECT_EQ(w1_log->count("on_terminated#1"), 1u);
  EXPECT_EQ(w2_log->count("on_terminated#1"), 1u);
  // The notice went to the reference recorded first for w1's path; the later one with the same
  // path did not replace it.
  EXPECT_TRUE(sink_log->entries().empty());
  terminate(system);
}

TEST(DeathWatch, ContextWatchAndUnwatch) {
  auto system = make_system();
  auto log = std::make_shared<Journal>();
  auto watcher = system->spawn_top_level(probe_props(log), "watcher").value();
  auto kept = system->spawn_top_level(probe_props(std::make_shared<Journal>()), "kept").value();
  auto dropped = system->spawn_top_level(probe_props(std::make_shared<Journal>()), "dropped").value();

  act(watcher, [&](ActorContext<ProbeMsg>& ctx) {
    ctx.watch(kept);
    ctx.watch(dropped);
    // Both entries show within the same handler call, before either target need have handled its
    // Watch.
    EXPECT_EQ(ctx.watching().size(), 2u);
  });
  act(watcher, [&](ActorContext<ProbeMsg>& ctx) { ctx.unwatch(dropped); });
  // The target handles Unwatch before the Stop that follows it.
  dropped.stop();
  kept.stop();
  ASSERT_TRUE(log->wait_for("on_terminated#1"));
  act(watcher, [&](ActorContext<ProbeMsg>& ctx) {
    EXPECT_TRUE(ctx.watching().empty());  // a processed notice leaves `watching`
  });
  EXPECT_EQ(log->count("on_terminated#1"), 1u);
  terminate(system);
}

TEST(DeathWatch, WatchingAnEndedActorIsAnsweredAtOnce) {
  auto system = make_system();
  auto log = std::make_shared<Journal>();
  auto watcher = system->spawn_top_level(probe_props(log), "watcher").value();
  auto target_log = std::make_shared<Journal>();
  auto target = system->spawn_top_level(probe_props(target_log), "target").value();
  // Wait until the target has finished: its own watcher hears of it last.
  act(watcher, [&](ActorContext<ProbeMsg>& ctx) { ctx.watch(target); });
  target.stop();
  ASSERT_TRUE(log->wait_for("on_terminated#1"));

  // The first notice already removed the target from `watching`, so this is a new watch on an
  // ended actor, and the total has to rise to 2.
  act(watcher, [&](ActorContext<ProbeMsg>& ctx) { ctx.watch(target); });
  ASSERT_TRUE(log->wait_for("on_terminated#1", 2));
  terminate(system);
}

TEST(DeathWatch, AWatchQueuedBehindTheStopIsStillAnswered) {
  auto system = make_system();
  auto target_log = std::make_shared<Journal>(), log = std::make_shared<Journal>(), sink_log = std::make_shared<Journal>();
  auto target = system->spawn_top_level(probe_props(target_log), "target").value();
  auto watcher = system->spawn_top_level(probe_props(log), "watcher").value();
  // Keeping the target inside a handler fixes the order: the Stop and both Watch messages have to
  // queue while it is busy, with the Stop in front.
  auto gate = tell_held(target, "a");
  ASSERT_TRUE(target_log->wait_for("holding:a"));
  target.stop();
  ASSERT_TRUE(target.send_system(SystemMessage::Watch{watcher}));
  // No actor was spawned at this path; a watcher only has to be a reference that accepts control
  // messages.
  ASSERT_TRUE(target.send_system(SystemMessage::Watch{forwarding(system->user_path().child("remote"), sink_log)}));
  (void)gate.send(1);
  ASSERT_TRUE(log->wait_for("on_terminated#1"));
  ASSERT_TRUE(sink_log->wait_for("sink:terminated /user/target"));
  EXPECT_EQ(target_log->count("post_stop#1"), 1u);
  terminate(system);
}

TEST(DeathWatch, RestartKeepsTheWatchers) {
  auto system = make_system();
  auto target_log = std::make_shared<Journal>(), log = std::make_shared<Journal>();
  auto target = system->spawn_top_level(probe_props(target_log), "target").value();
  auto watcher = system->spawn_top_level(probe_props(log), "watcher").value();
  act(watcher, [&](ActorContext<ProbeMsg>& ctx) { ctx.watch(target); });
  // The handler throws after recording the text but before replying. The reply channel closes
  // unanswered, which `ask` returns as nullopt.
  EXPECT_EQ(ask(target, "boom", true), std::nullopt);
  EXPECT_EQ(ask(target, "x"), "x");  // rebuilt from the factory
  // The watcher was registered with the first incarnation and is still listed in the second, so
  // the list must not live in the probe object that the factory replaces.
  act(target, [](ActorContext<ProbeMsg>& ctx) { EXPECT_EQ(ctx.watchers().size(), 1u); });
  target.stop();
  // The number is the watcher's own incarnation, which is still 1 although the target has been
  // rebuilt.
  ASSERT_TRUE(log->wait_for("on_terminated#1"));
  terminate(system);
}

}  // namespace
}  // namespace kelvo::actor
