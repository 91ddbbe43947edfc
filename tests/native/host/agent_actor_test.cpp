// The agent host actor through its handle: snapshots, previews, reloads, restarts and stops.
#include "host/agent_actor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "actor/actor_system.hpp"
#include "host/agent_definition.hpp"
#include "running_host_support.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::host {
namespace {

using testing::HostRoot;
using testing::run;

// Keeps the system beside the handle so that each test can terminate it at its end.
struct Spawned {
  std::shared_ptr<actor::ActorSystem> system;
  AgentHandle handle;
};

// Without a source, one is made from the agent. With a source given, the agent still supplies the
// id in the handle and in the actor's name, so both should describe the same agent.
Spawned spawn_actor(const LoadedAgent& agent, std::shared_ptr<AgentSource> source = nullptr) {
  if (!source) source = std::make_shared<AgentSource>(agent);
  auto system = actor::ActorSystem::create("kelvo-host-test", testing::host_test_runtime().executor());
  auto ref = system->spawn_top_level(AgentHostActor::props(source), "agent-" + agent.agent_id);
  return Spawned{system, AgentHandle(agent.agent_id, ref.value())};
}

LoadedAgent load(const HostRoot& root, const std::string& id) { return AgentLoader(root.config()).load(id).value(); }

TEST(AgentHostActorTest, SnapshotsDescribeTheHeldAgent) {
  HostRoot root;
  root.add_ada();
  root.add_agent("plain", "m2");
  root.write("agents/plain/USER.md", "\xC3\xA9\xC3\xA9");  // two characters, four bytes
  root.write("agents/plain/MEMORY.md", "- likes tea\n- lives in Oslo\n- has a cat\n");

  struct Case {
    std::string id;
    IdentitySnapshot identity;
    StatusSnapshot status;
  };
  // The numbers in the status are rules, memory facts, size of the user profile and skills. For
  // "plain" these are 0 rules, 3 facts from the three MEMORY.md bullets, a profile size of 4
  // because bytes are counted and not characters, and 0 skills.
  const std::vector<Case> cases = {
      {"ada", {"ada", "m1", "Ada"}, {"ada", "m1", "Ada", 2, 0, 0, 3}},
      {"plain", {"plain", "m2", std::nullopt}, {"plain", "m2", std::nullopt, 0, 3, 4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Every case gets its own system, which is terminated before the next case starts.
    auto s = spawn_actor(load(root, c.id));
    EXPECT_EQ(run(s.handle.identify()).value(), c.identity);
    EXPECT_EQ(run(s.handle.status()).value(), c.status);
    s.handle.stop();
    run(s.system->terminate());
  }
}

TEST(AgentHostActorTest, PreviewIsTheChatPreviewOfTheAgent) {
  HostRoot root;
  root.add_ada();
  auto s = spawn_actor(load(root, "ada"));
  EXPECT_EQ(run(s.handle.preview("hi")).value(), testing::kAdaHi);
  // The message travels unchanged, newlines and surrounding blanks included.
  EXPECT_EQ(run(s.handle.preview(" two\nlines ")).value(),
            "[Ada | model=m1 | rules:2 memory facts:0 skills:3 tone:warm]\nuser:  two\nlines ");
  run(s.system->terminate());
}

TEST(AgentHostActorTest, ConcurrentRequestsAreAnsweredInMailboxOrder) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto s = spawn_actor(load(root, "a1"));
  // Each request is told before the next one starts, so mailbox order is issue order; the
  // Reload in the middle splits the answers into the old model and the new one.
  root.add_agent("a1", "m2");
  // Loading the changed folder does not touch the running actor, which goes on answering from its
  // first load until it handles a Reload.
  LoadedAgent newer = load(root, "a1");
  std::vector<runtime::JoinHandle<Result<std::string>>> joins;
  for (int i = 0; i < 20; ++i) {
    // Told just before request 10 is issued, so requests 0 to 9 must answer with m1 and 10 to 19
    // with m2. The message owns its own copy of the agent.
    if (i == 10) s.handle.actor_ref().tell(AgentHostMsg{AgentHostMsg::Reload{std::make_unique<LoadedAgent>(newer)}});
    // The handles are collected first and joined later, so all twenty requests are issued before
    // the first answer is awaited.
    joins.push_back(runtime::spawn_here_with_locals(testing::host_test_runtime(), {}, s.handle.preview(std::to_string(i))));
  }
  for (int i = 0; i < 20; ++i) {
    auto got = joins[i].join_blocking();
    // The outer result tells whether the spawned task finished, the inner one whether the actor
    // answered.
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().to_string();
    std::string model = i < 10 ? "m1" : "m2";
    EXPECT_EQ(**got, "[a1 | model=" + model + " | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: " +
                         std::to_string(i));
  }
  run(s.system->terminate());
}

TEST(AgentHostActorTest, RebuildsFromTheLatestReloadedAgent) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto source = std::make_shared<AgentSource>(load(root, "a1"));
  auto props = AgentHostActor::props(source);
  // Has to be copied before props is moved into the spawn call below.
  auto factory = props.factory;  // the very recipe the cell restarts the actor from
  auto system = actor::ActorSystem::create("kelvo-host-test", testing::host_test_runtime().executor());
  AgentHandle handle("a1", system->spawn_top_level(std::move(props), "agent-a1").value());

  root.add_agent("a1", "m2");
  handle.actor_ref().tell(AgentHostMsg{AgentHostMsg::Reload{std::make_unique<LoadedAgent>(load(root, "a1"))}});
  // A Reload sends no reply, so this answer also serves as the barrier: once it is here, the new
  // agent has been stored and the factory can be called.
  EXPECT_EQ(run(handle.identify()).value().model, "m2");  // handled after the Reload

  // Calling the factory by hand does what a restart would do. It must read the shared source at
  // that moment; a factory holding the agent first loaded would give m1.
  auto rebuilt = factory();
  EXPECT_EQ(rebuilt->agent().model, "m2");
  run(system->terminate());
}

TEST(AgentHostActorTest, RequestsAfterStopFailWithTheDroppedText) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto s = spawn_actor(load(root, "a1"));
  AgentHandle other = s.handle;  // a copy addresses the same actor
  s.handle.stop();
  s.handle.stop();  // harmless when repeated
  // Runs to its end before the requests below, so they meet an actor that is already gone. Each
  // must come back with an error instead of waiting for a reply.
  run(s.system->terminate());
  const std::string expected = "actor system error: agent a1 dropped before reply";
  EXPECT_EQ(run(other.identify()).error().to_string(), expected);
  EXPECT_EQ(run(other.status()).error().to_string(), expected);
  EXPECT_EQ(run(other.preview("hi")).error().to_string(), expected);
  EXPECT_EQ(other.agent_id(), "a1");
  // The stop was asked for through the first handle, so copies must share that state.
  EXPECT_TRUE(other.stop_requested());
}

TEST(AgentHostActorTest, LifeEndsOnlyAfterTheActorLeftTheSystem) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto source = std::make_shared<AgentSource>(load(root, "a1"));
  auto life = std::make_shared<AgentLife>();
  auto system = actor::ActorSystem::create("kelvo-host-test", testing::host_test_runtime().executor());
  // Atomic because the callback that sets it may run on a thread of the runtime while the test
  // body runs on another.
  std::atomic<bool> name_free_at_end{false};
  // The weak pointer keeps the callback, which travels with the actor's props, from holding the
  // system that runs the actor. The other locals are captured by reference, which holds because
  // the test waits for the end of life before it returns.
  auto props = AgentHostActor::props(source, [&, weak = std::weak_ptr<actor::ActorSystem>(system)] {
    // The name must be reusable by the time the end is announced.
    if (auto sys = weak.lock()) {
      auto again = sys->spawn_top_level(AgentHostActor::props(source), "agent-a1");
      name_free_at_end = again.has_value();
      // This actor exists only to prove that the name can be taken again, so it is stopped at
      // once.
      if (again) again->stop();
    }
    // Comes last, since the test reads name_free_at_end as soon as wait_ended returns; marking
    // earlier could let it read the value too soon.
    life->mark_ended();
  });
  AgentHandle handle("a1", system->spawn_top_level(std::move(props), "agent-a1").value(), life);
  EXPECT_FALSE(life->ended());
  handle.stop();
  run(life->wait_ended());
  EXPECT_TRUE(life->ended());
  EXPECT_TRUE(name_free_at_end);
  run(system->terminate());
}

}  // namespace
}  // namespace kelvo::host
