/*
 * Checks the text made from a loaded agent: the one-line chat preview and the blocks that make up
 * the system prompt. Two helpers build the agent and its persona in memory, and each test sets
 * only the fields it needs. A block without content yields no value, and the system prompt joins
 * the others in a fixed order.
 */
#include <gtest/gtest.h>

#include "host/prompt_blocks.hpp"

namespace kelvo::host {
namespace {

LoadedAgent agent(std::vector<std::string> rules = {}, std::vector<std::string> facts = {}, std::string profile = "") {
  LoadedAgent a{AgentDefinition{AgentPaths("/h", "ada")}};
  a.agent_id = "ada";
  a.model = "m1";
  a.rules = std::move(rules);
  a.memory_facts = std::move(facts);
  a.user_profile = std::move(profile);
  return a;
}

persona::PersonaValue persona_of(std::string identity, std::optional<std::string> tone) {
  persona::PersonaValue p;
  p.identity = std::move(identity);
  p.style.tone = std::move(tone);
  return p;
}

TEST(ChatPreview, TheFixtureLine) {
  LoadedAgent a = agent({"r1", "r2"});
  a.persona = persona_of("Ada", "warm");
  // Three default skills are enough, since the preview shows only their number.
  a.skillset.skills.resize(3);
  EXPECT_EQ(render_chat_preview(a, "hi"), "[Ada | model=m1 | rules:2 memory facts:0 skills:3 tone:warm]\nuser: hi");
}

TEST(ChatPreview, WithoutPersonaOrToneAndMultiLineMessages) {
  LoadedAgent a = agent({}, {"f"});
  // Without a persona the agent id stands in for the identity and the tone reads "neutral". The
  // message is added unchanged, line breaks and trailing space included.
  EXPECT_EQ(render_chat_preview(a, "a\n b "), "[ada | model=m1 | rules:0 memory facts:1 skills:0 tone:neutral]\nuser: a\n b ");
  a.persona = persona_of("Ada", std::nullopt);
  EXPECT_EQ(render_chat_preview(a, ""), "[Ada | model=m1 | rules:0 memory facts:1 skills:0 tone:neutral]\nuser: ");
}

TEST(PromptBlocks, PersonaBlock) {
  LoadedAgent a = agent();
  EXPECT_FALSE(render_persona_block(a));
  a.persona = persona_of("Ada", std::nullopt);
  EXPECT_EQ(render_persona_block(a), "identity: Ada\n");
  a.persona->style.tone = "warm";
  a.persona->style.register_ = "formal";
  a.persona->salient_traits = {{"curious", 0.5f, ""}, {"calm", 1.0f, "d"}, {"odd", 0.125f, ""}};
  // Strengths are shown with two decimals; 0.125 lies exactly between two values and goes to the
  // even digit, 0.12. The description "d" is not shown.
  EXPECT_EQ(render_persona_block(a),
            "identity: Ada\ntone: warm\nregister: formal\ntraits:\n  - curious (0.50)\n  - calm (1.00)\n  - odd (0.12)\n");
}

TEST(PromptBlocks, ListAndUserBlocksAndTheSystemPrompt) {
  // A profile of nothing but white space counts as empty.
  LoadedAgent empty = agent({}, {}, " \n\t ");
  EXPECT_FALSE(render_rules_block(empty));
  EXPECT_FALSE(render_memory_block(empty));
  EXPECT_FALSE(render_user_block(empty));
  EXPECT_EQ(build_system_prompt(empty), "");

  LoadedAgent rules_only = agent({"be brief"});
  // The second line feed is the blank line that follows a rules block even when nothing comes
  // after it.
  EXPECT_EQ(build_system_prompt(rules_only), "rules:\n  - be brief\n\n");

  LoadedAgent full = agent({"r1", "r2"}, {"likes tea"}, "\n  Grace \n");
  full.persona = persona_of("Ada", "warm");
  EXPECT_EQ(render_user_block(full), "user profile:\nGrace\n");
  // The order is persona, rules, memory facts, user profile. The profile is trimmed, and as the
  // last block it gets no blank line after it.
  EXPECT_EQ(build_system_prompt(full),
            "identity: Ada\ntone: warm\n\nrules:\n  - r1\n  - r2\n\nmemory facts:\n  - likes tea\n\nuser profile:\nGrace\n");
}

}  // namespace
}  // namespace kelvo::host
