/*
 * Checks what a reference does when its actor, or the whole system, is gone, and how a forwarding
 * reference works without any actor behind it. A message to an ended actor is released before tell
 * returns, which closes its reply channel, and is reported to the dead-letter listener if one is
 * set. The tests first end the actor with stop_and_wait, so everything after that can be checked
 * at once without waiting.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::actor {
namespace {

using namespace testing;
using Entries = std::vector<std::string>;

// Stops `ref` and waits until it has ended completely (its watcher hears of it last).
void stop_and_wait(const std::shared_ptr<ActorSystem>& system, const ActorRef<ProbeMsg>& ref) {
  // A fresh number for each call keeps the watcher names apart when the helper is used repeatedly.
  static std::atomic<int> n{0};
  // The watcher writes to a journal of its own, so the caller's journal gains no entries from it.
  auto log = std::make_shared<Journal>();
  auto watcher = system->spawn_top_level(probe_props(log), fmt::format("stop-watcher-{}", ++n)).value();
  // The watch is sent before the stop so that the watcher is already registered when the end
  // comes.
  ASSERT_TRUE(ref.send_system(SystemMessage::Watch{watcher}));
  ref.stop();
  ASSERT_TRUE(log->wait_for("on_terminated#1"));
  watcher.stop();
}

TEST(ActorRef, TellAfterTheEndIsADeadLetterAndClosesTheReply) {
  auto system = make_system();
  auto journal = std::make_shared<Journal>();
  auto dead = std::make_shared<Journal>();
  system->set_dead_letter_listener(std::make_shared<DeadLetterLog>(dead));
  auto ref = system->spawn_top_level(probe_props(journal), "probe").value();
  // A second reference to the same actor; ending it through `ref` must show through this one too.
  auto copy = ref;
  stop_and_wait(system, ref);

  auto [tx, rx] = runtime::oneshot::channel<std::string>();
  ProbeMsg msg;
  msg.text = "late";
  msg.reply = std::move(tx);
  copy.tell(std::move(msg));  // returns normally
  EXPECT_TRUE(rx.try_recv().has_error());
  EXPECT_EQ(rx.try_recv().error(), runtime::runtime_errc::closed);  // released before tell returned
  EXPECT_EQ(dead->entries(), (Entries{"dead:kact://test/user/probe|-|kelvo::actor::testing::ProbeMsg"}));

  // Stopping again, or through a copy, is harmless; so is a control message.
  ref.stop();
  copy.stop();
  // Unlike tell, which returns nothing, send_system reports that the message was not taken.
  EXPECT_FALSE(copy.send_system(SystemMessage::Restart{}));
  EXPECT_EQ(journal->count("handle:late"), 0u);

  // Without a listener, nothing is reported.
  system->set_dead_letter_listener(nullptr);
  tell(ref, "later");
  // Still the one entry from "late": the second message was dropped without a report.
  EXPECT_EQ(dead->entries().size(), 1u);
  terminate(system);
}

// A reference may outlive the system. With nobody left to report to, the message must still be
// destroyed so that its asker is not left waiting.
TEST(ActorRef, TellAfterTheSystemIsGoneStillReleasesTheMessage) {
  auto system = make_system();
  auto ref = system->spawn_top_level(probe_props(std::make_shared<Journal>()), "probe").value();
  stop_and_wait(system, ref);
  terminate(system);
  // Gives up this test's ownership of the system before the reference is used again.
  system.reset();
  auto [tx, rx] = runtime::oneshot::channel<std::string>();
  ProbeMsg msg;
  msg.reply = std::move(tx);
  ref.tell(std::move(msg));
  EXPECT_EQ(rx.try_recv().error(), runtime::runtime_errc::closed);
}

// A listener that sends to a dead actor itself, and replaces itself, must not deadlock.
struct ReentrantListener final : DeadLetterListener {
  ReentrantListener(std::weak_ptr<ActorSystem> s, ActorRef<ProbeMsg> r, std::shared_ptr<Journal> j)
      : system(std::move(s)), dead_ref(std::move(r)), journal(std::move(j)) {}
  void on_dead_letter(const ActorPath&, const std::optional<ActorPath>&, std::string_view) override {
    journal->add("heard");
    // Only the first notice sends again. Without this check every notice would cause another, and
    // the calls would nest without end while the listener stays set.
    if (journal->count("heard") == 1) {
      tell(dead_ref, "again");
      if (auto sys = system.lock()) sys->set_dead_letter_listener(nullptr);
    }
  }
  // Weak because the system is handed this listener to keep; a shared pointer back could make the
  // two keep each other alive.
  std::weak_ptr<ActorSystem> system;
  ActorRef<ProbeMsg> dead_ref;
  std::shared_ptr<Journal> journal;
};

TEST(ActorRef, DeadLetterListenerMayUseTheSystem) {
  auto system = make_system();
  auto ref = system->spawn_top_level(probe_props(std::make_shared<Journal>()), "probe").value();
  stop_and_wait(system, ref);
  auto journal = std::make_shared<Journal>();
  system->set_dead_letter_listener(std::make_shared<ReentrantListener>(system, ref, journal));
  tell(ref, "first");
  // "first" is heard, and from inside that call "again" is heard too, which makes 2. Only then is
  // the listener removed, so the next tell adds nothing.
  EXPECT_EQ(journal->count("heard"), 2u);
  tell(ref, "after removal");
  EXPECT_EQ(journal->count("heard"), 2u);
  terminate(system);
}

// Records what arrives as text. A control message is noted by the index of its kind, which is
// enough to tell a stop from a restart.
struct Sink final : ForwardingSink<int> {
  void accept(Envelope<int> e) override { seen.push_back(fmt::format("envelope {} {}", e.message, e.sender ? "with sender" : "no sender")); }
  void accept_system(SystemMessage m) override { seen.push_back(fmt::format("system {}", m.kind().index())); }
  std::vector<std::string> seen;
};

TEST(ActorRef, ForwardingReferenceHandsEverythingToItsSink) {
  auto sink = std::make_shared<Sink>();
  std::vector<int> wrapped;
  // The path names a system that is never created; a forwarding reference only carries it.
  auto path = ActorPath::root(ActorAddress::local("elsewhere")).child("user").child("fwd");
  auto ref = ActorRef<int>::forwarding(
      path,
      [&](int m, std::optional<AnyActorRef> sender) {
        // Runs for ordinary messages only: after one tell and three control messages, `wrapped`
        // holds just the 4.
        wrapped.push_back(m);
        EXPECT_FALSE(sender);
        return Envelope<int>{m * 10, std::nullopt};
      },
      sink);
  EXPECT_EQ(ref.path(), path);
  ref.tell(4);
  ref.stop();
  // The untyped reference keeps both the path and the sink, so what is sent through it lands in
  // the same list.
  AnyActorRef untyped = ref;
  EXPECT_TRUE(untyped.send_system(SystemMessage::Restart{}));
  untyped.stop();
  EXPECT_EQ(untyped.path(), path);
  EXPECT_EQ(wrapped, (std::vector<int>{4}));
  // The wrapper turns 4 into 40. Then come the stop (0), the restart (1) and the stop through the
  // untyped reference (0), in the order they were sent.
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"envelope 40 no sender", "system 0", "system 1", "system 0"}));
}

}  // namespace
}  // namespace kelvo::actor
