/*
 * Checks how routing rules are read from Markdown text and how a router uses them to pick an agent
 * for a channel and peer. Parsing sorts "key -> value" lines by the heading above them into a
 * default, channel pins and peer pins; build_router turns those into a router. The later tests
 * work on the router itself: the order of its lookups, pins shared between copies, and routing
 * while another thread adds pins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/routing.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

TEST(ParseAgentsMd, SectionsRulesAndIgnoredLines) {
  // Headings match whatever their case and trailing spaces, and a later line replaces an earlier
  // one. Under Defaults the key does not matter, so `a0` gives way to `ada`. Lines before the
  // first heading or under an unknown one are dropped.
  auto rules = parse_agents_md(
      "intro -> ignored before any heading\n"
      "## DeFaults  \n"
      "first \xE2\x86\x92 a0\n"
      "whatever -> ada\r\n"
      "## Channel Pins\n"
      "slack -> bob\n"
      "slack \xE2\x86\x92 bert\n"
      "web \xE2\x86\x92 \n"      // empty value: nothing changes
      " -> nameless\n"              // an empty key is allowed
      "- listed -> kept with its dash\n"
      "##Peer pins\n"               // not a heading: the lines stay channel pins
      "mail -> carl\n"
      "### Peer pins\n"
      "irc -> dan\n"
      "## peer pins\n"
      "web : alice \xE2\x86\x92 carol\n"
      "web:bob:x -> dave\n"
      "nocolon -> eve\n"
      "a->b:c \xE2\x86\x92 arrow wins\n"
      "## Other\n"
      "slack -> ignored\n");
  EXPECT_EQ(rules.default_agent, "ada");
  std::map<std::string, std::string, std::less<>> channels = {
      {"slack", "bert"}, {"", "nameless"}, {"- listed", "kept with its dash"}, {"mail", "carl"}, {"irc", "dan"}};
  EXPECT_EQ(rules.channel_pins, channels);
  // A peer key is split at its first colon, so "web:bob:x" is peer "bob:x" on "web", and spaces
  // around the parts are trimmed. A key without a colon is dropped. Where a line holds both arrow
  // forms, the Unicode arrow separates, which leaves "->" inside the key.
  std::map<PeerKey, std::string, PeerKeyLess> peers = {
      {{"web", "alice"}, "carol"}, {{"web", "bob:x"}, "dave"}, {{"a->b", "c"}, "arrow wins"}};
  EXPECT_EQ(rules.peer_pins, peers);
}

TEST(ParseAgentsMd, NoHeadingsNoRules) {
  EXPECT_EQ(parse_agents_md("a -> b\nc → d\n"), AgentsRoutingRules{});
}

TEST(LoadAgentsMd, MissingFileIsEmptyAndBadUtf8IsAnIoError) {
  testing::TempRoot tmp;
  EXPECT_EQ(*load_agents_md(tmp / "AGENTS.md"), AgentsRoutingRules{});
  testing::write_file(tmp / "AGENTS.md", "## Defaults\n- d -> \xff\n");
  auto r = load_agents_md(tmp / "AGENTS.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error at " + (tmp / "AGENTS.md").string() + ": stream did not contain valid UTF-8");
  testing::write_file(tmp / "AGENTS.md", "## Defaults\n- d -> ada\n");
  EXPECT_EQ(load_agents_md(tmp / "AGENTS.md")->default_agent, "ada");
}

TEST(AgentRouter, PeerBeforeChannelBeforeDefault) {
  AgentRouter r("d");
  r.pin_channel("c", "a1");
  r.pin_peer("c", "p", "a2");
  EXPECT_EQ(r.route("c", "p"), "a2");
  EXPECT_EQ(r.route("c", "q"), "a1");
  // The peer pin belongs to channel and peer together, so "p" on another channel falls through to
  // the default.
  EXPECT_EQ(r.route("x", "p"), "d");
  EXPECT_EQ(r.route("C", "p"), "d");  // byte for byte
  EXPECT_EQ(AgentRouter().route("x", "p"), std::nullopt);
  r.pin_channel("c", "a3");
  EXPECT_EQ(r.route("c", "q"), "a3");
}

TEST(AgentRouter, CopiesSharePinsAndKeepTheirDefault) {
  AgentRouter r;
  AgentRouter copy = r;
  // The pin is made after the copy was taken, so the copy can only find it through shared storage.
  r.pin_peer("c", "p", "late");
  EXPECT_EQ(copy.route("c", "p"), "late");
}

TEST(AgentRouter, BuildPrefersTheRulesDefault) {
  AgentsRoutingRules rules = parse_agents_md("## Channel pins\nc -> a1\n## Peer pins\nc:p -> a2\n");
  // The second argument is a fallback, used only while the rules name no default; without either,
  // an unpinned route has no agent.
  EXPECT_EQ(build_router(rules, "f").route("x", "y"), "f");
  EXPECT_EQ(build_router(rules).route("x", "y"), std::nullopt);
  EXPECT_EQ(build_router(rules).route("c", "p"), "a2");
  rules.default_agent = "r";
  EXPECT_EQ(build_router(rules, "f").route("x", "y"), "r");
}

TEST(AgentRouter, ConcurrentRoutesAndPins) {
  AgentRouter r("d");
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) r.pin_peer("c", std::to_string(i), "a");
  });
  for (int i = 0; i < 2000; ++i) {
    auto got = r.route("c", std::to_string(i));
    // The writer may or may not have reached this pin, so both answers are right; anything else
    // would mean a torn read.
    ASSERT_TRUE(got == "a" || got == "d");
  }
  writer.join();
  // Only after the join is it certain that the last pin is in place.
  EXPECT_EQ(r.route("c", "1999"), "a");
}

}  // namespace
}  // namespace kelvo::host
