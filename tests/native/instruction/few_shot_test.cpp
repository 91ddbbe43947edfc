/*
 * Checks how examples are chosen for a prompt and how they are rendered into it. Selectors are run
 * on small lists whose token estimates or query texts identify the examples, so the results
 * compare as plain vectors. TableEmbedder supplies the vectors and logs its calls, which lets the
 * tests check the order and number of embeddings as well as the ranking. The template tests then
 * place a selector in front of a formatter and check the messages or the error that comes out.
 */
#include "instruction/few_shot.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "instruction/strategies.hpp"
#include "../support/run_task.hpp"

namespace kelvo::instruction {
namespace {

using kelvo::testing::run;

// vars_json must be valid JSON for an object, since the parsed value is taken without a check.
Example ex(std::uint32_t tokens, std::string query = {}, std::string_view vars_json = "{}") {
  return Example{json::parse(vars_json).value().get<Variables>(), tokens, std::move(query)};
}

std::vector<std::uint32_t> estimates(const std::vector<Example>& picked) {
  std::vector<std::uint32_t> out;
  for (const auto& e : picked) out.push_back(e.estimated_tokens);
  return out;
}

TEST(LengthBasedSelector, TakesTheLeadingRunThatFits) {
  using V = std::vector<std::uint32_t>;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // With 60, 50, 10 and a limit of 100, the second would make 110 and ends the walk, so the 10 is
  // not taken although 70 would fit. Reaching the limit exactly is allowed, as 3 + 4 = 7 shows. In
  // the last row kMax + kMax would wrap to kMax - 1 and wrongly pass.
  struct Case {
    std::vector<std::uint32_t> estimates;
    std::uint32_t max_tokens;
    V picked;
  } cases[] = {
      {{60, 50, 10}, 100, {60}},
      {{3, 4, 1}, 7, {3, 4}},
      {{3, 4, 1}, 2, {}},  // the third alone would fit, but the walk has stopped
      {{0, 0, 1, 0}, 0, {0, 0}},
      {{}, 10, {}},
      // A running total that wrapped at 32 bits would read as 0 and take the second.
      {{kMax, 1}, kMax, {kMax}},
      {{kMax, kMax, 5}, kMax, {kMax}},
  };
  for (const Case& c : cases) {
    std::vector<Example> examples;
    for (auto t : c.estimates) examples.push_back(ex(t));
    LengthBasedSelector s(examples, c.max_tokens);
    EXPECT_EQ(estimates(run(s.select({})).value()), c.picked) << c.max_tokens;
  }
}

// Embeds from a table (unknown texts fail) and records every call.
class TableEmbedder final : public embed::Embedder {
 public:
  explicit TableEmbedder(std::map<std::string, embed::Embedding> table) : table_(std::move(table)) {}
  std::size_t dim() const override { return 2; }
  Task<Result<embed::Embedding>> embed(std::string text) override {
    // Logged before the lookup, so a text that fails also shows up in calls.
    calls.push_back(text);
    auto it = table_.find(text);
    if (it == table_.end()) co_return AgentError::inference("no vector for " + text);
    co_return it->second;
  }
  std::vector<std::string> calls;

 private:
  std::map<std::string, embed::Embedding> table_;
};

std::vector<std::string> queries(const std::vector<Example>& picked) {
  std::vector<std::string> out;
  for (const auto& e : picked) out.push_back(e.query_text);
  return out;
}

TEST(SemanticSimilaritySelector, RanksByCosineStably) {
  const float nan = std::nanf("");
  // Against q, "same" scores 1 although it is twice as long, "near" and "twin" tie at about 0.71,
  // and "far" scores 0.
  auto embedder = std::make_shared<TableEmbedder>(std::map<std::string, embed::Embedding>{
      {"q", {1, 0}},
      {"same", {2, 0}},
      {"near", {1, 1}},
      {"far", {0, 1}},
      {"twin", {1, 1}},
      {"short", {1}},
      {"zero", {0, 0}},
      {"nan", {nan, 0}},
  });
  std::vector<Example> examples = {ex(0, "far"), ex(0, "near"), ex(0, "short"), ex(0, "same"), ex(0, "twin"),
                                   ex(0, "zero"), ex(0, "nan")};
  Variables vars = json::parse(R"({"question":"q"})").value().get<Variables>();
  using S = std::vector<std::string>;
  struct Case {
    std::size_t top_k;
    S picked;
  } cases[] = {
      {0, {}},
      {2, {"same", "near"}},
      // Equal scores keep stored order; other lengths, zero vectors and NaN score 0 (or
      // compare equal) and stay in place among the zeros.
      {100, {"same", "near", "twin", "far", "short", "zero", "nan"}},
  };
  for (const Case& c : cases) {
    // The embedder is shared by all cases, so the log is emptied to show the calls of one select
    // alone.
    embedder->calls.clear();
    // The limit of 100 exceeds the seven examples and returns them all. A limit of 0 returns none,
    // yet the check below expects the same eight embeddings.
    SemanticSimilaritySelector s(examples, embedder, "question", c.top_k);
    EXPECT_EQ(queries(run(s.select(vars)).value()), c.picked) << c.top_k;
    // One call for the query, then one per example in stored order, on every select.
    EXPECT_EQ(embedder->calls, (S{"q", "far", "near", "short", "same", "twin", "zero", "nan"}));
  }
}

TEST(SemanticSimilaritySelector, Failures) {
  auto embedder = std::make_shared<TableEmbedder>(std::map<std::string, embed::Embedding>{{"q", {1, 0}}});
  SemanticSimilaritySelector s({ex(0, "q"), ex(0, "unknown"), ex(0, "q")}, embedder, "question", 3);
  // A missing variable, one that is not a string and one under another name all end in the same
  // error.
  for (const char* bad : {"{}", R"({"question":5})", R"({"other":"q"})"}) {
    auto r = run(s.select(json::parse(bad).value().get<Variables>()));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "internal: missing var 'question'");
  }
  // The variable is checked before anything is embedded.
  EXPECT_TRUE(embedder->calls.empty());
  auto r = run(s.select(json::parse(R"({"question":"q"})").value().get<Variables>()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "inference call failed: no vector for unknown");
  // The failing example ends the selection: the third is never embedded.
  EXPECT_EQ(embedder->calls, (std::vector<std::string>{"q", "q", "unknown"}));
}

TEST(FewShotChatTemplate, ExamplesThenTheFormatter) {
  ChatPromptTemplate example_template;
  example_template.messages = {MessageTemplate::user("{in} {only_render}"), MessageTemplate::assistant("{out}")};
  // A default for examples that bring no "out" of their own: the first supplies "4" and keeps it,
  // the second falls back to this.
  example_template.partials["out"] = "default";
  ChatPromptTemplate formatter;
  formatter.messages = {MessageTemplate::system("sys {only_render}"), MessageTemplate::user("{in}")};
  // The two estimates add up to 2, within the limit of 5, so both examples are rendered, in stored
  // order and ahead of the formatter's messages.
  FewShotChatTemplate t{formatter, example_template,
                        std::make_shared<LengthBasedSelector>(
                            std::vector<Example>{ex(1, "", R"({"in":"2+2","out":"4"})"), ex(1, "", R"({"in":"3+3"})")}, 5)};
  auto msgs = run(t.render(json::parse(R"({"in":"5+5","only_render":"R"})").value().get<Variables>())).value();
  std::vector<std::string> got;
  for (const auto& m : msgs) got.push_back(std::string(role_name(m.role)) + ":" + m.content);
  // Render variables do not reach the example template; its partials do.
  EXPECT_EQ(got, (std::vector<std::string>{"user:2+2 {only_render}", "assistant:4", "user:3+3 {only_render}",
                                           "assistant:default", "system:sys R", "user:5+5"}));
}

TEST(FewShotChatTemplate, SelectorFailureEndsTheRender) {
  auto embedder = std::make_shared<TableEmbedder>(std::map<std::string, embed::Embedding>{});
  // Templates and examples are all empty, so the missing variable is the only thing that can fail;
  // an empty example list does not skip that check.
  FewShotChatTemplate t{{}, {}, std::make_shared<SemanticSimilaritySelector>(std::vector<Example>{}, embedder, "q", 1)};
  EXPECT_EQ(run(t.render({})).error().display(), "internal: missing var 'q'");
}

TEST(StaticStrategies, ResolveToTheirText) {
  AgentContext ctx;
  TokenBudget budget(100);
  EXPECT_EQ(run(StaticTaskStrategy("Be brief").resolve(ctx, budget)).value(), "Be brief");
  EXPECT_EQ(run(StaticBehaviorStrategy("Be kind").resolve(ctx, budget)).value(), "Be kind");
  // Resolving a fixed text leaves the budget as it was.
  EXPECT_EQ(budget, TokenBudget(100));
}

}  // namespace
}  // namespace kelvo::instruction
