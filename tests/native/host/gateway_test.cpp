// The gateway: routing, lazy starts, the routed preview and the errors that pass through.
#include "host/gateway.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "host/prompt_blocks.hpp"
#include "running_host_support.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::host {
namespace {

using testing::HostRoot;
using testing::run;
using testing::start_host;

// The agent ada is there to be loaded, yet with neither a pin nor a default the message fails
// before the host starts anything, and no last route is recorded.
TEST(GatewayTest, WithoutARouteNothingStarts) {
  HostRoot root;
  root.add_ada();
  auto host = start_host(root);
  Gateway gw(host, AgentRouter(std::nullopt));
  auto r = run(gw.handle("c", "p", "hi"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "gateway error: no agent bound for channel=c peer=p");
  EXPECT_EQ(host->agent_count(), 0u);
  EXPECT_FALSE(gw.last_route("c", "p").has_value());
}

TEST(GatewayTest, RoutesByAgentsMdAndRepliesWithThePreview) {
  HostRoot root;
  root.add_ada();
  root.add_agent("support", "m9");
  // The default line uses -> and the pin line a UTF-8 arrow character, so both spellings have to
  // parse. The pin for web:alice must win over the default.
  root.write("AGENTS.md", "## Defaults\ndefault -> ada\n## Peer pins\nweb:alice \xE2\x86\x92 support\n");
  auto host = start_host(root);
  Gateway gw(host, build_router(load_agents_md(root.root() / "AGENTS.md").value(), std::nullopt));

  EXPECT_EQ(run(gw.handle("c", "p", "hi")).value(), testing::kAdaHi);
  EXPECT_EQ(gw.last_route("c", "p"), "ada");
  auto ada = host->lookup("ada");
  ASSERT_TRUE(ada.has_value());  // started by the first message, kept for the next ones
  EXPECT_EQ(run(gw.handle("c", "q", "again")).value(),
            render_chat_preview(AgentLoader(root.config()).load("ada").value(), "again"));
  // The second message came from another peer, q. An unchanged actor path shows that it was served
  // by the agent p's message had started.
  EXPECT_EQ(host->lookup("ada")->actor_ref().path(), ada->actor_ref().path());

  EXPECT_EQ(gw.route("web", "alice"), "support");
  EXPECT_EQ(run(gw.handle("web", "alice", "yo")).value(),
            "[support | model=m9 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: yo");
  run(host->shutdown());
}

TEST(GatewayTest, SeesPinsAddedToItsRouterLater) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  AgentRouter router(std::nullopt);
  // The router is handed over before the pin exists. The pin made below must show in gw.route, so
  // the gateway cannot work from a snapshot taken at construction.
  Gateway gw(host, router);
  EXPECT_FALSE(gw.route("c", "p").has_value());
  router.pin_peer("c", "p", "a1");
  EXPECT_EQ(gw.route("c", "p"), "a1");
  EXPECT_TRUE(run(gw.handle("c", "p", "hi")).has_value());
  run(host->shutdown());
}

TEST(GatewayTest, LoadErrorsPassThroughAndTheRouteIsRemembered) {
  HostRoot root;
  auto host = start_host(root);
  Gateway gw(host, AgentRouter(std::string("ghost")));
  auto r = run(gw.handle("c", "p", "hi"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HostErrorKind::AgentNotFound);
  // The route is recorded even though loading the agent then fails. The loader's own error kind
  // comes through instead of being turned into a gateway error.
  EXPECT_EQ(gw.last_route("c", "p"), "ghost");
  EXPECT_EQ(host->agent_count(), 0u);
}

TEST(GatewayTest, AnAgentStoppedThroughItsHandleAnswersAgain) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  Gateway gw(host, AgentRouter(std::string("a1")));
  ASSERT_TRUE(run(gw.handle("c", "p", "one")).has_value());
  // Stops the agent through its handle rather than through the host; the next message must still
  // be answered.
  host->lookup("a1")->stop();
  auto r = run(gw.handle("c", "p", "two"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "[a1 | model=m1 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: two");

  // A runtime stop followed at once by a message starts the agent again.
  host->stop_agent("a1");
  EXPECT_TRUE(run(gw.handle("c", "p", "three")).has_value());
  run(host->shutdown());
}

TEST(GatewayTest, ConcurrentFirstMessagesAllGetAnswers) {
  HostRoot root;
  root.add_agent("a1", "m1");
  auto host = start_host(root);
  Gateway gw(host, AgentRouter(std::string("a1")));
  // Each task uses gw, so all of them are joined before the host is shut down and gw goes out of
  // scope.
  std::vector<runtime::JoinHandle<Result<std::string>>> joins;
  for (int i = 0; i < 8; ++i)
    joins.push_back(runtime::spawn(testing::host_test_runtime(), gw.handle("c", std::to_string(i), "hi")));
  for (auto& j : joins) {
    // There are two layers of result: the outer one says whether the spawned task finished, the
    // inner one whether the gateway got an answer.
    auto got = j.join_blocking();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->has_value()) << got->error().to_string();
  }
  // Eight peers race to start a1. A count of 1 shows that the race leaves a single agent behind.
  EXPECT_EQ(host->agent_count(), 1u);
  run(host->shutdown());
}

}  // namespace
}  // namespace kelvo::host
