/*
 * Runs a probe actor through its life in the cell: hooks, message order, control messages,
 * supervision, receive timeouts and failing hooks. The probe's factory, hooks and handler append
 * to a shared journal, whose "#n" suffix numbers the value the factory built, so most tests
 * compare the whole journal with an expected list. Handling is asynchronous, so a test first
 * waits, either with an ask, whose reply shows that earlier messages are done, or with wait_for on
 * a late journal entry. Failure texts and the restart window are also checked directly, without an
 * actor.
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

// The handler joins the texts it has seen with commas, so the reply to "c" shows both the order
// and that the same value handled all three.
TEST_F(OneProbe, RunsHooksAndMessagesInOrder) {
  tell(ref, "a");
  tell(ref, "b");
  EXPECT_EQ(ask(ref, "c"), "a,b,c");
  ref.stop();
  // A stop returns before the actor has ended. Comparing the list without this wait could miss the
  // last entry.
  ASSERT_TRUE(journal->wait_for("post_stop#1"));
  EXPECT_EQ(journal->entries(), (Entries{"factory#1", "pre_start#1", "handle:a", "handle:b", "handle:c", "post_stop#1"}));
}

// Only the order within one sender is checked; how the four senders interleave is left open.
TEST_F(OneProbe, MessagesFromManyThreadsKeepEachSendersOrder) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) tell(ref, fmt::format("{}:{}", t, i));
    });
  // With every sender joined, all 800 tells come before the "end" ask, so its reply means the
  // journal already holds each of them.
  for (auto& s : senders) s.join();
  auto state = ask(ref, "end");
  ASSERT_TRUE(state);
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const auto& e : journal->entries()) {
    int t = 0, i = 0;
    // Both numbers must parse, which skips the hook entries and "handle:end"; "handle:3:17" gives
    // sender 3, message 17.
    if (std::sscanf(e.c_str(), "handle:%d:%d", &t, &i) != 2) continue;
    // A lost, repeated or swapped message shows up here: after "2:5" next[2] is 6, so "2:7" would
    // fail.
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kEach);
}

// Holding the actor inside "a" lets "b", "c" and the stop pile up behind it, which makes the order
// in which they are taken observable.
TEST_F(OneProbe, QueuedStopBeatsQueuedEnvelopesWhichAreReleased) {
  system->set_dead_letter_listener(std::make_shared<DeadLetterLog>(journal));

  auto gate = tell_held(ref, "a");
  // The stop must find the actor already inside the handler. Sent earlier, it could overtake "a"
  // itself and the expected "handle:a" would be missing.
  ASSERT_TRUE(journal->wait_for("holding:a"));
  std::vector<runtime::oneshot::Receiver<std::string>> replies;
  for (const char* text : {"b", "c"}) {
    auto [tx, rx] = runtime::oneshot::channel<std::string>();
    ProbeMsg msg;
    msg.text = text;
    msg.reply = std::move(tx);
    ref.tell(std::move(msg));
    // The receivers are kept so the test can see what becomes of the senders that travelled inside
    // the queued messages.
    replies.push_back(std::move(rx));
  }
  // Sent after "b" and "c" but taken first: neither has a "handle:" entry in the list below.
  ref.stop();
  (void)gate.send(1);

  // Discarding a queued message destroys its reply sender, so an asker sees a closed channel
  // instead of waiting forever.
  for (auto& rx : replies) EXPECT_TRUE(closed_unanswered(rx));
  ASSERT_TRUE(journal->wait_for("post_stop#1"));
  const std::string dead = "dead:kact://test/user/probe|-|kelvo::actor::testing::ProbeMsg";
  // The 2 is the number of entries awaited, one dead letter each for "b" and "c".
  ASSERT_TRUE(journal->wait_for(dead, 2));
  EXPECT_EQ(journal->entries(), (Entries{"factory#1", "pre_start#1", "handle:a", "holding:a", "post_stop#1", dead, dead}));
}

TEST_F(OneProbe, ControlMessagesGoBeforeWaitingEnvelopes) {
  auto gate = tell_held(ref, "a");
  ASSERT_TRUE(journal->wait_for("holding:a"));
  tell(ref, "b");
  // Queued after "b", yet both restart hooks are expected before "handle:b".
  ASSERT_TRUE(ref.send_system(SystemMessage::Restart{}));
  (void)gate.send(1);
  // A Restart control message runs both hooks on the same value: no factory call, state kept.
  EXPECT_EQ(ask(ref, "c"), "a,b,c");
  EXPECT_EQ(journal->entries(), (Entries{"factory#1", "pre_start#1", "handle:a", "holding:a", "pre_restart#1",
                                         "post_restart#1", "handle:b", "handle:c"}));
}

// A failure differs from a Restart control message: pre_restart runs on the old value, the factory
// builds a new one, and post_restart runs on that. pre_start is not repeated, so it appears once
// in the whole list.
TEST_F(OneProbe, HandlerFailureWithoutStrategyRebuildsFromTheFactory) {
  log::CaptureSink sink(log::Level::Warn);
  EXPECT_EQ(ask(ref, "x"), "x");
  // The failing message's reply channel closes unanswered.
  EXPECT_EQ(ask(ref, "boom", /*fail=*/true), std::nullopt);
  // Had the value survived, the answer would also contain "x" and "boom".
  EXPECT_EQ(ask(ref, "y"), "y");  // the state the handler built is gone
  EXPECT_EQ(ask(ref, "boom2", true), std::nullopt);
  EXPECT_EQ(ask(ref, "z"), "z");
  EXPECT_EQ(journal->entries(),
            (Entries{"factory#1", "pre_start#1", "handle:x", "handle:boom", "pre_restart#1", "factory#2",
                     "post_restart#2", "handle:y", "handle:boom2", "pre_restart#2", "factory#3", "post_restart#3",
                     "handle:z"}));
  auto events = cell_events(sink);
  // One record for each of the two failures and nothing more at Warn or above: an unsupervised
  // restart logs no warning of its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].message, "handle panic: boom");
  // Stops the test before the next line dereferences a field that is not there.
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(*events[0].field("path"), "kact://test/user/probe");
  EXPECT_EQ(events[1].message, "handle panic: boom2");
}

// One run of a supervised actor: `failures` failing messages, then a probe of its state.
struct SupervisionCase {
  const char* what;
  SupervisorStrategy strategy;
  // Messages "f0", "f1" and so on, each told with fail set.
  int failures;
  std::optional<std::string> state_after;  // nothing: the actor stopped
  // The first build plus one for each admitted restart, so it is also the number of the last
  // value.
  int factory_calls;
  // The texts of the warning's two fields; nothing when no warning may be logged.
  std::optional<std::pair<std::string, std::string>> warning;  // retries, max
};

// Each case gets its own system, journal and log capture, so counts and the name "probe" never
// carry over from one case to the next.
TEST(ActorCell, SupervisorStrategyDecidesAfterEachFailure) {
  auto decide = [](SupervisorDirective d) { return [d](std::string_view) { return d; }; };
  using D = SupervisorDirective;
  // The strategy's members are the retry limit, the window and the decider. With limit 2 and three
  // failures, the first two restarts bring the factory calls to 1 + 2 = 3; the third is refused,
  // so value 3 stops and the warning reports retries 2, max 2. A resumed value keeps the text of
  // the failing message too, hence "f0,f1,probe".
  const std::vector<SupervisionCase> cases = {
      {"resume keeps the value", {std::nullopt, std::nullopt, decide(D::Resume)}, 2, "f0,f1,probe", 1, std::nullopt},
      {"restart without a limit", {std::nullopt, std::nullopt, decide(D::Restart)}, 3, "probe", 4, std::nullopt},
      {"an empty decider restarts", {std::nullopt, std::nullopt, {}}, 1, "probe", 2, std::nullopt},
      {"stop", {std::nullopt, std::nullopt, decide(D::Stop)}, 1, std::nullopt, 1, std::nullopt},
      {"an unknown directive stops", {std::nullopt, std::nullopt, decide(static_cast<D>(7))}, 1, std::nullopt, 1,
       std::nullopt},
      {"max_retries 0 stops at the first failure", {0, std::nullopt, decide(D::Restart)}, 1, std::nullopt, 1,
       std::pair<std::string, std::string>{"0", "0"}},
      {"max_retries 2 within a minute allows two", {2, std::chrono::seconds(60), decide(D::Restart)}, 2, "probe", 3,
       std::nullopt},
      {"max_retries 2 within a minute stops the third", {2, std::chrono::seconds(60), decide(D::Restart)}, 3,
       std::nullopt, 3, std::pair<std::string, std::string>{"2", "2"}},
      {"max_retries without a window never forgets", {1, std::nullopt, decide(D::Restart)}, 2, std::nullopt, 2,
       std::pair<std::string, std::string>{"1", "1"}},
      {"resume is not counted", {0, std::nullopt, decide(D::Resume)}, 3, "f0,f1,f2,probe", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink sink(log::Level::Warn);
    auto system = make_system();
    auto journal = std::make_shared<Journal>();
    auto ref = system->spawn_top_level(probe_props(journal, c.strategy), "probe").value();
    // The failures are sent back to back without waiting; the same reference goes on serving each
    // rebuilt value.
    for (int i = 0; i < c.failures; ++i) {
      ProbeMsg msg;
      msg.text = fmt::format("f{}", i);
      msg.fail = true;
      ref.tell(std::move(msg));
    }
    if (c.state_after) {
      EXPECT_EQ(ask(ref, "probe"), *c.state_after);
    } else {
      // A stopped actor answers no ask, so the wait is for the post_stop of the last value built.
      ASSERT_TRUE(journal->wait_for(fmt::format("post_stop#{}", c.factory_calls)));
    }
    // Together the two counts fix the number of builds: value n was built once and value n + 1
    // never.
    EXPECT_EQ(journal->count(fmt::format("factory#{}", c.factory_calls)), 1u);
    EXPECT_EQ(journal->count(fmt::format("factory#{}", c.factory_calls + 1)), 0u);
    std::vector<log::Record> warnings;
    // The capture also holds the Error record of each handler failure, so only the warnings are
    // picked out.
    for (auto& r : cell_events(sink))
      if (r.level == log::Level::Warn) warnings.push_back(r);
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, "supervisor max_retries exceeded; escalating (stop)");
      EXPECT_EQ(*warnings[0].field("path"), "kact://test/user/probe");
      EXPECT_EQ(*warnings[0].field("retries"), c.warning->first);
      EXPECT_EQ(*warnings[0].field("max"), c.warning->second);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    terminate(system);
  }
}

TEST(ActorCell, DeciderSeesTheFailureText) {
  auto seen = std::make_shared<Journal>();
  SupervisorStrategy strategy;
  strategy.decider = [seen](std::string_view failure) {
    // The view is only borrowed for the call, so the text is copied before it is kept.
    seen->add(std::string(failure));
    return SupervisorDirective::Resume;
  };
  auto system = make_system();
  auto journal = std::make_shared<Journal>();
  auto ref = system->spawn_top_level(probe_props(journal, strategy), "probe").value();
  EXPECT_EQ(ask(ref, "it broke", true), std::nullopt);
  // The dropped reply can reach the asker before the supervisor has decided.
  ASSERT_TRUE(seen->wait_for("it broke"));
  // One failure must consult the decider exactly once.
  EXPECT_EQ(seen->entries(), (Entries{"it broke"}));
  terminate(system);
}

// The text comes from the exception's own message, prefixed with the qualified type name when the
// failure carries one.
TEST(FailureText, FollowsTheShapeOfTheFailure) {
  // Throws for real so that failure_text gets a live exception_ptr. Taking the argument by value
  // turns the string literal into a const char*, the type that is then thrown.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return failure_text(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("boom")), "boom");
  EXPECT_EQ(of(QualifiedFailure("builtins", "ValueError", "bad value")), "builtins.ValueError: bad value");
  // With no module part the dot goes too, leaving just the type name.
  EXPECT_EQ(of(QualifiedFailure("", "ValueError", "bad value")), "ValueError: bad value");
  EXPECT_EQ(of(std::string("plain text")), "plain text");
  EXPECT_EQ(of("literal"), "literal");
  // A type with no text to offer, an empty message and a null pointer all end in the same fixed
  // text.
  EXPECT_EQ(of(42), "actor panic");
  EXPECT_EQ(of(std::runtime_error("")), "actor panic");
  EXPECT_EQ(failure_text(nullptr), "actor panic");
}

// The instants are passed to admit() as offsets from t0, so a window of a minute is tested without
// sleeping.
TEST(RestartLog, CountsRestartsInsideTheWindow) {
  using Clock = RestartLog::Clock;
  const Clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    std::chrono::seconds at;
    bool admitted;
    // How many earlier restarts still count at this instant, not including the one being asked
    // for.
    std::size_t retries;
  };
  struct Case {
    const char* what;
    std::uint32_t max;
    std::optional<Clock::duration> within;
    std::vector<Step> steps;
  };
  // In the first case the restarts at 0 s and 1 s both count at 30 s, so with max 2 the third is
  // refused. At 62 s they are 62 and 61 seconds old and drop out. The count is then 0, not 1,
  // because the refused attempt at 30 s was never recorded.
  const std::vector<Case> cases = {
      {"a third restart inside the minute is refused, later it is allowed again",
       2,
       std::chrono::seconds(60),
       {{0s, true, 0}, {1s, true, 1}, {30s, false, 2}, {62s, true, 0}}},
      {"exactly the window still counts", 1, std::chrono::seconds(60), {{0s, true, 0}, {60s, false, 1}, {61s, true, 0}}},
      {"without a window nothing expires", 2, std::nullopt, {{0s, true, 0}, {1000s, true, 1}, {100000s, false, 2}}},
      {"zero refuses the first", 0, std::chrono::seconds(60), {{0s, false, 0}, {100s, false, 0}}},
      // An instant later than now counts as no time elapsed, so it stays.
      {"instants from the future stay", 1, std::chrono::seconds(10), {{100s, true, 0}, {0s, false, 1}}},
  };
  for (const auto& c : cases) {
    RestartLog log;
    for (const auto& s : c.steps) {
      // A value no case expects, which proves that admit() writes the count on refusal as well as
      // on admission.
      std::size_t retries = 99;
      EXPECT_EQ(log.admit(t0 + s.at, c.max, c.within, retries), s.admitted) << c.what << " at " << s.at.count();
      EXPECT_EQ(retries, s.retries) << c.what << " at " << s.at.count();
    }
  }
}

// A 50 microsecond timeout is armed from inside the handler and then races two senders; its firing
// must neither drop nor repeat a message.
TEST_F(OneProbe, ReceiveTimeoutKeepsEveryMessage) {
  ProbeMsg arm;
  arm.text = "arm";
  arm.act = [](ActorContext<ProbeMsg>& ctx) { ctx.set_receive_timeout(std::chrono::microseconds(50)); };
  ref.tell(std::move(arm));
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        tell(ref, fmt::format("m{}", i));
        // The pause is four times the timeout, so the actor can go idle long enough for it to
        // expire between messages.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the timer fire now and then
      }
    });
  for (auto& s : senders) s.join();
  auto state = ask(ref, "end");
  ASSERT_TRUE(state);
  // 1 + 2 * 300 + 1 = 602 texts have 601 commas between them. Both senders use the same texts, so
  // the check is a count and not an order.
  EXPECT_EQ(std::count(state->begin(), state->end(), ','), 601);  // arm, 600 messages, end
}

TEST_F(OneProbe, ControlMessagesThatChangeNothingLeaveTheActorRunning) {
  // Captures from Debug up because the notice about the watched actor is logged at that level.
  log::CaptureSink sink(log::Level::Debug);
  // Only a path: no actor is ever spawned under it.
  ActorPath other = system->user_path().child("gone");
  ASSERT_TRUE(ref.send_system(SystemMessage::ReceiveTimeout{}));
  ASSERT_TRUE(ref.send_system(SystemMessage::ChildFailed{"kid", "it broke"}));
  ASSERT_TRUE(ref.send_system(SystemMessage::Unwatch{other}));
  // A notice for an actor this one never watched still reaches on_terminated.
  ASSERT_TRUE(ref.send_system(SystemMessage::Terminated{other}));
  // Control messages go before envelopes, so this reply also shows that the four above have been
  // processed.
  EXPECT_EQ(ask(ref, "x"), "x");
  EXPECT_EQ(journal->entries(), (Entries{"factory#1", "pre_start#1", "on_terminated#1", "handle:x"}));

  auto events = cell_events(sink);
  // The unset timeout and the needless unwatch log nothing; the two records come from the failed
  // child and the termination notice.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "child failed: it broke");
  EXPECT_EQ(*events[0].field("path"), "kact://test/user/probe");
  EXPECT_EQ(*events[0].field("child"), "kid");
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[1].message, "watched actor terminated");
  EXPECT_EQ(*events[1].field("self_path"), "kact://test/user/probe");
  EXPECT_EQ(*events[1].field("watched"), "kact://test/user/gone");
}

// Hooks that throw break their contract; the actor must still end cleanly and free its name.
class ThrowingHooks final : public Actor<int> {
 public:
  // `which` selects the hook that throws; when it names neither hook, both complete normally.
  ThrowingHooks(std::string which, std::shared_ptr<Journal> journal) : which_(std::move(which)), journal_(journal) {}
  Task<void> handle(ActorContext<int>&, int) override {
    journal_->add("handle");
    co_return;
  }
  Task<void> pre_start() override { return maybe("pre_start"); }
  Task<void> post_stop() override { return maybe("post_stop"); }

 private:
  // The hook name is taken by value so that the coroutine's frame owns it for as long as the task
  // lives. It is journalled before the throw, so a failing hook still leaves its entry.
  Task<void> maybe(std::string hook) {
    journal_->add(hook);
    if (hook == which_) throw std::runtime_error(hook + " broke");
    co_return;
  }
  std::string which_;
  std::shared_ptr<Journal> journal_;
};

// Gives the test one signal that comes at the end in every case, even when the factory fails and
// no hook ever runs.
struct StopNotices final : SystemObserver {
  explicit StopNotices(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  void on_spawn(const ActorPath&, const ActorPath&, std::string_view) override {}
  void on_stop(const ActorPath& path) override { journal->add("stopped:" + path.elements_string()); }
  std::shared_ptr<Journal> journal;
};

TEST(ActorCell, FailingHookOrFactoryEndsTheActorCleanly) {
  struct Case {
    std::string which;
    std::vector<std::string> seen;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"pre_start", {"pre_start", "post_stop"}, "pre_start failed: pre_start broke"},
      {"post_stop", {"pre_start", "post_stop"}, "post_stop failed: post_stop broke"},
      {"factory", {}, "factory failed: no actor today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    log::CaptureSink sink(log::Level::Error);
    auto system = make_system();
    auto journal = std::make_shared<Journal>();
    system->set_observer(std::make_shared<StopNotices>(journal));
    Props<ThrowingHooks> props([c, journal]() -> std::unique_ptr<ThrowingHooks> {
      if (c.which == "factory") throw std::runtime_error("no actor today");
      return std::make_unique<ThrowingHooks>(c.which, journal);
    });
    // Spawning succeeds even in the "factory" case: the failure appears in the log and as a stop
    // notice, not in this result.
    auto ref = system->spawn_top_level(props, "h").value();
    // The other two failures end the actor by themselves; a failing post_stop needs a stop to
    // reach it.
    if (c.which == "post_stop") ref.stop();
    ASSERT_TRUE(journal->wait_for("stopped:/user/h"));
    auto seen = journal->entries();
    // The stop notice must be the last entry. Once it is removed, exactly the hooks of this case
    // remain: a failed pre_start is still followed by post_stop, a failed factory by nothing.
    seen.pop_back();
    EXPECT_EQ(seen, c.seen);
    auto events = cell_events(sink);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.log);
    terminate(system);
    // The name is free again.
    EXPECT_TRUE(system->spawn_top_level(Props<ThrowingHooks>([journal] { return std::make_unique<ThrowingHooks>("", journal); }), "h"));
    terminate(system);
  }
}

}  // namespace
}  // namespace kelvo::actor
