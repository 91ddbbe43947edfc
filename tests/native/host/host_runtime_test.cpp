// The host runtime: names, spawning, lookup, reload, stopping and shutdown, and the mended
// races around stopping and starting the same agent.
#include "host/host_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "running_host_support.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::host {
namespace {

using testing::HostRoot;
using testing::run;
using testing::start_host;

// The system name is "kelvo-host-" plus the root's last component. Trailing slashes and a final
// "." do not count, so "/srv/kelvo/host//." still gives "host". A root with no usable last
// component ("/", "" or one ending in "..") gives "default", and so does a component that is not
// valid UTF-8. Valid non-ASCII text is kept as it is.
TEST(HostRuntimeNamesTest, SystemNameIsTheRootsLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/kelvo/host", "kelvo-host-host"},
      {"/srv/kelvo/host/", "kelvo-host-host"},
      {"/srv/kelvo/host//.", "kelvo-host-host"},
      {"relative", "kelvo-host-relative"},
      {"/", "kelvo-host-default"},
      {"", "kelvo-host-default"},
      {"/srv/kelvo/..", "kelvo-host-default"},
      {"/srv/\xff\xfe", "kelvo-host-default"},
      {"/srv/h\xC3\xB6st", "kelvo-host-h\xC3\xB6st"},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(host_system_name(root), name) << root;
}

// Every character outside ASCII letters, digits and "-" turns into "_", counted per character and
// not per byte: the five bytes of the fourth case are an accented letter and a "!", giving two
// underscores. The mapping loses information, so different ids can end in the same actor name;
// IdsSharingAnActorNameClash covers that case.
TEST(HostRuntimeNamesTest, ActorNameKeepsLettersDigitsAndDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"support.bot", "agent-support_bot"},
      {"a_b", "agent-a_b"},
      {"Ab-9", "agent-Ab-9"},
      {"caf\xC3\xA9!", "agent-caf__"},        // a two-byte character is one "_"
      {"\xF0\x9F\x98\x80", "agent-_"},        // so is a four-byte one
      {"", "agent-"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(agent_actor_name(id), name) << id;
}

TEST(HostRuntimeTest, StartNamesTheSystemAfterTheRoot) {
  HostRoot root;
  auto host = start_host(root);
  // The second "host" is the name of the fixture's root folder, the first belongs to the fixed
  // prefix.
  EXPECT_EQ(host->system()->name(), "kelvo-host-host");
  EXPECT_EQ(host->agent_count(), 0u);
}

TEST(HostRuntimeTest, SpawnReturnsTheRunningAgentWithoutReadingItAgain) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  auto first = run(host->spawn_agent("a1")).value();
  EXPECT_EQ(first.actor_ref().path().to_string(), "kact://kelvo-host-host/user/agent-a1");

  root.add_agent("a1", "m2");  // not seen until a reload
  auto second = run(host->spawn_agent("a1")).value();
  // Equal paths would also hold for a new actor under the same name. The model check after it is
  // what shows that the second spawn did not read the changed file.
  EXPECT_EQ(second.actor_ref().path(), first.actor_ref().path());
  EXPECT_EQ(run(second.identify()).value().model, "m1");
  ASSERT_TRUE(host->lookup("a1").has_value());
  EXPECT_EQ(host->lookup("a1")->to_string(), "a1");
  EXPECT_FALSE(host->lookup("nobody").has_value());

  // Reload puts the new definition into the running actor instead of replacing it, which is why
  // the handle taken before the reload also reports m2 below.
  auto reloaded = run(host->reload("a1")).value();
  EXPECT_EQ(run(reloaded.identify()).value().model, "m2");
  EXPECT_EQ(run(first.identify()).value().model, "m2");  // the same actor
  run(host->shutdown());
}

TEST(HostRuntimeTest, ReloadStartsAnAgentThatIsNotRunning) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  auto h = run(host->reload("a1")).value();
  EXPECT_EQ(run(h.identify()).value().model, "m1");
  EXPECT_TRUE(host->lookup("a1").has_value());
  run(host->shutdown());
}

TEST(HostRuntimeTest, LoadErrorsPassThroughAndChangeNothing) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  auto missing = run(host->spawn_agent("nope"));
  ASSERT_FALSE(missing.has_value());
  // The message names the agent's folder, not the agent.yaml inside it.
  EXPECT_EQ(missing.error().to_string(),
            "agent `nope` not found at " + (root.root() / "agents" / "nope").string());
  EXPECT_EQ(host->agent_count(), 0u);

  // A failed reload leaves the running actor with its previous agent.
  auto running = run(host->spawn_agent("a1")).value();
  // The bracket is never closed, so the file exists but fails in the YAML parser. This tells a
  // broken definition apart from the missing one above.
  root.write("agents/a1/agent.yaml", "model: [unclosed\n");
  auto failed = run(host->reload("a1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), HostErrorKind::Yaml);
  EXPECT_EQ(run(running.identify()).value().model, "m1");
  run(host->shutdown());
}

// Both ids become `agent-a_b`, since "." is replaced by "_". The host looks agents up by id but
// the actor system needs unique names, so the second start is refused, and the refused id must not
// stay behind as an entry.
TEST(HostRuntimeTest, IdsSharingAnActorNameClash) {
  HostRoot root;
  root.add_agent("a.b", "m1");
  root.add_agent("a_b", "m2");
  auto host = start_host(root);
  ASSERT_TRUE(run(host->spawn_agent("a.b")).has_value());
  auto clash = run(host->spawn_agent("a_b"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().to_string(), "actor system error: top-level actor name `agent-a_b` already taken");
  EXPECT_FALSE(host->lookup("a_b").has_value());
  run(host->shutdown());
}

TEST(HostRuntimeTest, StopAgentRemovesTheEntryAndAQuickRespawnSucceeds) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  host->stop_agent("unknown");  // nothing to do, nothing fails
  // Whether a respawn meets the old actor's name still in use depends on timing, so the cycle is
  // repeated to give the race many chances to show. The preview makes sure that each actor has
  // answered a request before it is stopped.
  for (int i = 0; i < 25; ++i) {
    auto h = run(host->spawn_agent("a1"));
    ASSERT_TRUE(h.has_value()) << "round " << i << ": " << h.error().to_string();
    ASSERT_TRUE(run(h->preview("x")).has_value());
    host->stop_agent("a1");
    // The entry has to be gone as soon as stop_agent returns, whether or not the actor itself has
    // ended by then.
    EXPECT_FALSE(host->lookup("a1").has_value());
  }
  run(host->shutdown());
}

TEST(HostRuntimeTest, AStoppedHandleIsNotHandedOutAgain) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  auto old = run(host->spawn_agent("a1")).value();
  // Stopping through the handle does not go through stop_agent, yet the very next lookup must
  // already treat the agent as not running.
  old.stop();
  EXPECT_FALSE(host->lookup("a1").has_value());
  auto fresh = run(host->spawn_agent("a1")).value();
  EXPECT_EQ(run(fresh.identify()).value().agent_id, "a1");
  // A request on the stopped handle comes back as an error; it is neither left waiting nor passed
  // on to the fresh actor with the same id.
  EXPECT_EQ(run(old.identify()).error().to_string(), "actor system error: agent a1 dropped before reply");
  // Once the old actor has ended, its end does not take the fresh entry with it.
  ASSERT_TRUE(testing::eventually([&] { return old.life()->ended(); }));
  ASSERT_TRUE(host->lookup("a1").has_value());
  EXPECT_TRUE(run(host->lookup("a1")->identify()).has_value());
  run(host->shutdown());
}

TEST(HostRuntimeTest, ConcurrentFirstStartsShareOneActor) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  std::vector<runtime::JoinHandle<Result<AgentHandle>>> joins;
  // All eight tasks are spawned before the first join, so that their starts can overlap.
  for (int i = 0; i < 8; ++i) joins.push_back(runtime::spawn(testing::host_test_runtime(), host->spawn_agent("a1")));
  std::vector<std::string> paths;
  for (auto& j : joins) {
    auto got = j.join_blocking();
    // There are two layers to check: the outer value says that the task ran to its end, the inner
    // Result says whether spawn_agent succeeded. A second actor for the same id would show as a
    // name clash in the inner one.
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().to_string();
    paths.push_back((*got)->actor_ref().path().to_string());
  }
  for (const auto& p : paths) EXPECT_EQ(p, paths.front());
  EXPECT_EQ(host->agent_count(), 1u);
  run(host->shutdown());
}

TEST(HostRuntimeTest, ShutdownEmptiesTheMapAndLeavesTheRuntimeUsable) {
  HostRoot root;
  root.add_agent("a1", "m1");
  root.add_agent("a2", "m2");
  auto host = start_host(root);
  run(host->shutdown());  // no agents: nothing but the pauses
  // The host was already shut down once above, so this also shows that a shutdown does not stop
  // later spawns.
  auto a1 = run(host->spawn_agent("a1")).value();
  ASSERT_TRUE(run(host->spawn_agent("a2")).has_value());
  run(host->shutdown());
  EXPECT_TRUE(host->system()->is_terminated());
  EXPECT_FALSE(host->lookup("a1").has_value());
  EXPECT_FALSE(host->lookup("a2").has_value());
  // A handle kept across the shutdown answers with an error instead of hanging.
  EXPECT_EQ(run(a1.preview("x")).error().to_string(), "actor system error: agent a1 dropped before reply");
  run(host->shutdown());  // again: harmless
  // The system reported itself terminated a few lines above, and still a new spawn must give an
  // agent that answers.
  auto again = run(host->spawn_agent("a1"));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(run(again->identify()).has_value());
  run(host->shutdown());
}

// The old actor is kept busy on a large request while it is stopped, so its name stays taken
// for a while after stop_agent; a start in that window must wait instead of clashing.
TEST(HostRuntimeTest, AStartRightAfterAStopWaitsForTheOldActorToLeave) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  auto old = run(host->spawn_agent("a1")).value();
  // 48 << 20 is 50,331,648 bytes, enough text to keep the actor at work while the main thread goes
  // on to stop it and start the next one.
  auto busy = runtime::spawn_here_with_locals(testing::host_test_runtime(), {}, old.preview(std::string(48 << 20, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it start on the request
  host->stop_agent("a1");
  auto fresh = run(host->spawn_agent("a1"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_TRUE(run(fresh->identify()).has_value());
  // Only the end of the task is checked, not the reply in it: the old request may succeed or fail,
  // but it must not hang.
  EXPECT_TRUE(busy.join_blocking().has_value());
  run(host->shutdown());
}

}  // namespace
}  // namespace kelvo::host
