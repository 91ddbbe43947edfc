/*
 * Checks how personas are built, priced and combined against a token budget. Strategies resolve to
 * a rendered persona and emphases adapt an existing one; both take the budget by reference, so
 * many checks look at the result and the remaining amount together. The composite tests feed
 * scripted layers to the real composite, which splits the budget, resolves the layers and hands
 * their weighted results to a reconciler. When a layer or the reconciler fails, the caller's
 * budget must stay as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "persona/emphasis.hpp"
#include "persona/render.hpp"
#include "persona/strategies.hpp"
#include "../support/run_task.hpp"

namespace kelvo::persona {
namespace {

using testing::run;

// The value of a resolve that must succeed.
RenderedPersona ok(Task<Result<RenderedPersona>> task) {
  Result<RenderedPersona> r = run(std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().display();
    // The failure is already recorded; the empty persona lets the caller go on without reading an
    // absent value.
    return {};
  }
  return std::move(*r);
}

TraitFragment trait(std::string label, float weight, std::string description = "") {
  return TraitFragment{std::move(label), weight, std::move(description)};
}

PersonaValue persona(std::string identity, std::vector<TraitFragment> traits = {}) {
  PersonaValue p;
  p.identity = std::move(identity);
  p.salient_traits = std::move(traits);
  return p;
}

// The estimate is the number of characters divided by four, rounded up. The whole form adds up all
// texts and rounds once, the piecewise form rounds each text: "ab", "x" and "y" give 4 / 4 = 1
// whole, but 1 + 1 + 1 = 3 piecewise.
TEST(PersonaEstimate, WholeAndPiecewiseCountCharacters) {
  struct Case {
    PersonaValue persona;
    std::uint32_t whole;
    std::uint32_t piecewise;
  };
  const Case cases[] = {
      {persona(""), 0, 0},
      {persona("abcd"), 1, 1},
      {persona("abcde"), 2, 2},
      {persona("\u4e00\u4e8c\u4e09"), 1, 1},  // three characters in nine bytes
      {persona("abc", {trait("t", 1, "xy")}), 2, 2},
      {persona("ab", {trait("t", 1, "x"), trait("u", 1, "y")}), 1, 3},
      {persona("", {trait(std::string(100, 'L'), 1, "")}), 0, 0},  // labels never count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_estimate(c.persona), c.whole) << c.persona.identity;
    EXPECT_EQ(piecewise_estimate(c.persona), c.piecewise) << c.persona.identity;
  }
}

TEST(PersonaEstimate, RenderChargesAndClampsAtZero) {
  TokenBudget budget(3);
  budget.reserved = 2;
  // 40 letters and a one-letter description make 41 characters, hence 11 tokens against a
  // remaining 3. The estimate is still reported in full, while the budget stops at 0 and the
  // reserved part is not drawn on.
  const PersonaValue p = persona(std::string(40, 'a'), {trait("x", 0.5f, "d")});
  RenderedPersona r = render_persona(p, budget);
  EXPECT_EQ(r.estimated_tokens, 11u);
  EXPECT_EQ(budget.remaining, 0u);
  EXPECT_EQ(budget.reserved, 2u);
  EXPECT_EQ(value_of(r), p);

  TokenBudget untouched(5);
  EXPECT_EQ(render_persona(persona(""), untouched).estimated_tokens, 0u);
  EXPECT_EQ(untouched.remaining, 5u);
}

TEST(StaticPersona, FillsPlaceholdersAndCharges) {
  // 26 letters round up to 7 tokens, which leaves 93 of 100.
  StaticPersonaStrategy plain = *StaticPersonaStrategy::from_identity("abcdefghijklmnopqrstuvwxyz");
  TokenBudget budget(100);
  RenderedPersona r = ok(plain.resolve(AgentContext{}, budget));
  ASSERT_TRUE(r.metadata.framework);
  EXPECT_EQ(*r.metadata.framework, "static");
  EXPECT_EQ(r.estimated_tokens, 7u);
  EXPECT_EQ(budget.remaining, 93u);
  EXPECT_TRUE(r.salient_traits.empty());

  // Each occurrence of a known placeholder is filled; one without a value stays as written, braces
  // included.
  StaticPersonaStrategy templ("{name} and {name} meet {other}", PersonaMetadata{}, {{"name", "Ada"}});
  EXPECT_EQ(templ.identity(), "Ada and Ada meet {other}");
}

TEST(JungianPersona, IdentityAndFramework) {
  TokenBudget budget(100);
  // The identity built from the archetype has 36 characters, so it costs 9 tokens.
  RenderedPersona sage = ok(JungianArchetypeStrategy(Archetype::Sage).resolve(AgentContext{}, budget));
  EXPECT_EQ(sage.identity, "Archetype: Sage (individuation=0.50)");
  EXPECT_EQ(sage.estimated_tokens, 9u);
  EXPECT_EQ(budget.remaining, 91u);
  EXPECT_EQ(sage.metadata.framework, std::optional<std::string>("jungian"));
  EXPECT_EQ(JungianArchetypeStrategy(Archetype::Hero, Archetype::Outlaw, 0.75f).identity(),
            "Archetype: Hero with Outlaw shadow (individuation=0.75)");
  EXPECT_EQ(parse_archetype("Creator"), std::optional<Archetype>(Archetype::Creator));
  // Archetype names are matched with their letter case.
  EXPECT_FALSE(parse_archetype("sage"));
}

// A layer that spends a fixed number of tokens, or fails, and counts its calls.
class ScriptedLayer final : public PersonaStrategy {
 public:
  ScriptedLayer(std::string identity, std::uint32_t spend, std::optional<std::string> framework = std::nullopt,
                bool fail = false)
      : identity_(std::move(identity)), spend_(spend), framework_(std::move(framework)), fail_(fail) {}
  Task<Result<RenderedPersona>> resolve(const AgentContext&, TokenBudget& budget) override {
    // Counting and noting the share come before the failure branch, so a failing call is recorded
    // too, and seen_share is the amount before this layer's own debit.
    ++calls;
    seen_share = budget.remaining;
    if (fail_) co_return AgentError::strategy("layer broke");
    // The debit stops at zero: a layer told to spend 40 from a share of 33 takes 33.
    debit_saturating(budget, spend_);
    RenderedPersona r;
    r.identity = identity_;
    r.metadata.framework = framework_;
    r.salient_traits = traits;
    co_return r;
  }
  int calls = 0;
  std::uint32_t seen_share = 0;
  std::vector<TraitFragment> traits;

 private:
  std::string identity_;
  std::uint32_t spend_;
  std::optional<std::string> framework_;
  bool fail_;
};

TEST(CompositePersona, SharesTheBudgetAndChargesWhatLayersUsed) {
  auto a = std::make_shared<ScriptedLayer>("A", 10);
  auto b = std::make_shared<ScriptedLayer>("B", 0, "jungian");
  auto c = std::make_shared<ScriptedLayer>("C", 40, "static");
  // Three layers split 100 into 33 each, whatever their weights: C holds half the weight and still
  // gets 33, and the 23 that A leaves unused are not passed on to it. The weights show up in the
  // percentages, 2 / 4 = 50% for C.
  CompositePersonaStrategy composite({{a, 1.0f}, {b, 1.0f}, {c, 2.0f}});
  TokenBudget budget(100);
  RenderedPersona r = ok(composite.resolve(AgentContext{}, budget));
  EXPECT_EQ(a->seen_share, 33u);
  EXPECT_EQ(c->seen_share, 33u);
  EXPECT_EQ(budget.remaining, 57u);  // 10 + 0 + 33 (the third layer stops at its share)
  EXPECT_EQ(r.identity, "[25%] A + [25%] B + [50%] C");
  EXPECT_EQ(r.metadata.framework, std::optional<std::string>("composite(jungian)"));
  // The layers leave their own estimate unset, so this figure comes from the composite. The merged
  // identity has 27 characters, or 7 tokens, which are reported but not charged: 57 is 100 less
  // the 43 that the layers spent.
  EXPECT_EQ(r.estimated_tokens, piecewise_estimate(value_of(r)));
}

TEST(CompositePersona, EmptyAndFailingLayers) {
  TokenBudget budget(100);
  RenderedPersona empty = ok(CompositePersonaStrategy({}).resolve(AgentContext{}, budget));
  EXPECT_EQ(empty, RenderedPersona{});
  EXPECT_EQ(budget.remaining, 100u);

  auto first = std::make_shared<ScriptedLayer>("A", 10);
  auto broken = std::make_shared<ScriptedLayer>("B", 0, std::nullopt, true);
  auto never = std::make_shared<ScriptedLayer>("C", 0);
  // Layers resolve in order and the first failure ends the run, so the third is not called. What
  // the first layer spends from its share must not reach the caller's budget.
  CompositePersonaStrategy composite({{first, 1.0f}, {broken, 1.0f}, {never, 1.0f}});
  Result<RenderedPersona> r = run(composite.resolve(AgentContext{}, budget));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "strategy resolution failed: layer broke");
  EXPECT_EQ(never->calls, 0);
  EXPECT_EQ(budget.remaining, 100u);
}

class FailingReconciler final : public PersonaReconciler {
 public:
  Task<Result<PersonaValue>> reconcile(std::vector<WeightedPersona>) override {
    co_return AgentError::internal("persona reconciler: ValueError: nope");
  }
};

TEST(CompositePersona, AReconcilerFailureIsReportedNotEmptied) {
  auto a = std::make_shared<ScriptedLayer>("A", 10);
  // The single layer succeeds and spends 10 of its share, so the error can only come from the
  // reconciler. The budget must still read 100 afterwards.
  CompositePersonaStrategy composite({{a, 1.0f}}, std::make_shared<FailingReconciler>());
  TokenBudget budget(100);
  Result<RenderedPersona> r = run(composite.resolve(AgentContext{}, budget));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: persona reconciler: ValueError: nope");
  EXPECT_EQ(budget.remaining, 100u);
}

TEST(WeightedAverage, SharesTraitsAndFramework) {
  RenderedPersona a;
  a.identity = "A";
  a.salient_traits = {trait("calm", 0.8f, "d")};
  RenderedPersona b;
  b.identity = "B";
  b.style.tone = "warm";
  // Equal weights give each persona a share of 0.5, so the trait weight 0.8 becomes 0.4. Style is
  // not merged: the tone set on one persona is dropped.
  PersonaValue merged = WeightedAverageReconciler::merge({{a, 1.0f}, {b, 1.0f}});
  EXPECT_EQ(merged.identity, "[50%] A + [50%] B");
  ASSERT_EQ(merged.salient_traits.size(), 1u);
  EXPECT_FLOAT_EQ(merged.salient_traits[0].weight, 0.4f);
  EXPECT_EQ(merged.style, StyleSpec{});
  EXPECT_EQ(merged.metadata.framework, std::optional<std::string>("composite"));

  EXPECT_EQ(WeightedAverageReconciler::merge({}), PersonaValue{});
  // Weights summing to zero are not guarded: the shares print as the formatter prints NaN.
  EXPECT_EQ(WeightedAverageReconciler::merge({{a, 0.0f}}).identity, "[NaN%] A");
}

// The audience tests depend on the number of history entries alone, so the entries stay
// default-constructed.
AgentContext context(std::string user, std::size_t history = 0) {
  AgentContext ctx;
  ctx.user = std::move(user);
  ctx.history.resize(history);
  return ctx;
}

TEST(Emphasis, TaggedIdentities) {
  struct Case {
    std::shared_ptr<PersonaEmphasis> emphasis;
    const char* user;
    const char* identity;
  };
  // Cue words match in any letter case. The mood limits belong to the lower band: 0.3 is still
  // playful and 0.7 still alert, while 0.71 is focused. NaN ends up as playful.
  const Case cases[] = {
      {std::make_shared<TaskAdaptive>(), "Please DEBUG this", "Guide (mode: analytical)"},
      {std::make_shared<TaskAdaptive>(), "Any ideas?", "Guide (mode: generative)"},
      {std::make_shared<TaskAdaptive>(), "", "Guide (mode: balanced)"},
      {std::make_shared<TaskAdaptive>(), "brainstorm the errors", "Guide (mode: analytical)"},
      {std::make_shared<GoalConditioned>("ship the release"), "", "Guide (goal: ship the release)"},
      {std::make_shared<MoodState>(0.0f), "", "Guide (mood: playful)"},
      {std::make_shared<MoodState>(0.3f), "", "Guide (mood: playful)"},
      {std::make_shared<MoodState>(0.7f), "", "Guide (mood: alert)"},
      {std::make_shared<MoodState>(0.71f), "", "Guide (mood: focused)"},
      {std::make_shared<MoodState>(std::nanf("")), "", "Guide (mood: playful)"},
      {std::make_shared<StaticEmphasis>(), "debug", "Guide"},
  };
  for (const Case& c : cases) {
    TokenBudget budget(100);
    RenderedPersona r = ok(c.emphasis->emphasize(persona("Guide"), context(c.user), budget));
    EXPECT_EQ(r.identity, c.identity) << c.user;
    // The expected estimate is taken from the tagged identity, so the added tag is paid for as
    // well.
    EXPECT_EQ(r.estimated_tokens, text::estimate_tokens(c.identity));
    EXPECT_EQ(budget.remaining, 100u - r.estimated_tokens);
  }
}

std::vector<float> weights_of(const RenderedPersona& r) {
  std::vector<float> out;
  for (const auto& t : r.salient_traits) out.push_back(t.weight);
  return out;
}

TEST(Emphasis, AudienceTrimsTraits) {
  AudienceAdaptive audience;
  TokenBudget budget(100);
  PersonaValue newcomer_traits = persona("G", {trait("a", 0.2f), trait("b", 0.9f), trait("c", 0.9f), trait("d", 0.5f)});
  // With three history entries the audience still counts as new: the three heaviest traits stay,
  // heaviest first. Equal weights keep their given order, so b precedes c, and a with 0.2 is
  // dropped.
  RenderedPersona newcomer = ok(audience.emphasize(newcomer_traits, context("", 3), budget));
  ASSERT_EQ(newcomer.salient_traits.size(), 3u);
  EXPECT_EQ(newcomer.salient_traits[0].label, "b");
  EXPECT_EQ(newcomer.salient_traits[1].label, "c");
  EXPECT_EQ(newcomer.salient_traits[2].label, "d");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  PersonaValue expert_traits = persona("G", {trait("a", 0.2f), trait("b", 0.5f), trait("c", 0.49f), trait("n", nan)});
  // One more history entry switches the rule to keeping weights of at least 0.5. 0.49 is dropped,
  // and so is NaN, because comparing it with the limit is false. The entry counts 3 and 4 pin the
  // boundary between the two rules.
  RenderedPersona expert = ok(audience.emphasize(expert_traits, context("", 4), budget));
  EXPECT_EQ(weights_of(expert), std::vector<float>{0.5f});
  // If no trait reaches the limit the list ends up empty; the heaviest one is not kept as a
  // fallback.
  RenderedPersona none = ok(audience.emphasize(persona("G", {trait("a", 0.1f)}), context("", 9), budget));
  EXPECT_TRUE(none.salient_traits.empty());

  // NaN weights sort somewhere without disturbing the others.
  PersonaValue with_nan = persona("G", {trait("n", nan), trait("a", 0.1f), trait("b", 0.7f)});
  RenderedPersona sorted = ok(audience.emphasize(with_nan, context("", 0), budget));
  EXPECT_EQ(sorted.salient_traits[0].label, "b");
  EXPECT_EQ(sorted.salient_traits[1].label, "a");
}

}  // namespace
}  // namespace kelvo::persona
