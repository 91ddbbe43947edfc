/*
 * Checks a registry that keeps records under their kind, id and whole version and hands them out
 * through pointers. Publishing adds or replaces a record, get wants the exact key, latest picks
 * the greatest version of one id, and publish_gated first weighs a pass rate against a baseline.
 * Parameterised fixtures run latest and the gate over tables, and the last test publishes and
 * reads from several threads at once. Each test makes its own registry, so nothing carries over
 * between them.
 */
#include "registry/registry.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::registry {
namespace {

using ::testing::UnorderedElementsAre;

// Takes the parsed value without a check of its own, so callers must pass a valid version.
semver::Version v(std::string_view text) { return semver::parse(text).value(); }

ArtifactRecord record(ArtifactKind kind, std::string id, std::string_view version, json::Value payload = {}) {
  ArtifactRecord r;
  r.kind = kind;
  r.id = std::move(id);
  r.version = v(version);
  r.payload = std::move(payload);
  r.published_at_ms = 1;
  return r;
}

TEST(ArtifactKind, NamesParseExactly) {
  // The round trip walks kArtifactKinds, so a kind added there is covered without touching this
  // test.
  for (ArtifactKind kind : kArtifactKinds) EXPECT_EQ(parse_artifact_kind(artifact_kind_name(kind)), kind);
  EXPECT_EQ(artifact_kind_name(ArtifactKind::HarnessSet), "harness_set");
  for (const char* bad : {"Skill", " skill", "skill ", "", "tool-set"}) EXPECT_FALSE(parse_artifact_kind(bad)) << bad;
  EXPECT_EQ(unknown_kind_message("Sk\"ill"), R"(unknown artifact kind: "Sk\"ill")");
}

TEST(Registry, PublishingOneKeyAgainReplacesTheRecord) {
  Registry reg;
  auto first = reg.publish(record(ArtifactKind::Skill, "s1", "1.0.0", "old"));
  reg.publish(record(ArtifactKind::Skill, "s1", "1.0.0", "new"));
  auto listed = reg.list(ArtifactKind::Skill);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->payload, "new");
  // A record handed out earlier stays valid and unchanged.
  EXPECT_EQ(first->payload, "old");
  EXPECT_TRUE(reg.list(ArtifactKind::Agent).empty());
}

TEST(Registry, GetMatchesTheWholeVersionIncludingBuildMetadata) {
  Registry reg;
  reg.publish(record(ArtifactKind::Agent, "a", "1.0.0+a"));
  // Semantic versioning ignores build metadata when ranking versions, yet as keys 1.0.0, 1.0.0+a
  // and 1.0.0+b are three different ones here.
  EXPECT_TRUE(reg.get(ArtifactKind::Agent, "a", v("1.0.0+a")));
  EXPECT_FALSE(reg.get(ArtifactKind::Agent, "a", v("1.0.0+b")));
  EXPECT_FALSE(reg.get(ArtifactKind::Agent, "a", v("1.0.0")));
  EXPECT_FALSE(reg.get(ArtifactKind::Skill, "a", v("1.0.0+a")));
  EXPECT_FALSE(reg.get(ArtifactKind::Agent, "b", v("1.0.0+a")));
}

TEST(Registry, TwoRegistriesShareNothing) {
  Registry one, two;
  one.publish(record(ArtifactKind::Skill, "s", "1.0.0"));
  EXPECT_TRUE(two.list(ArtifactKind::Skill).empty());
  EXPECT_FALSE(two.latest(ArtifactKind::Skill, "s"));
}

struct LatestCase {
  std::vector<std::string> versions;
  std::string latest;
};

class Latest : public ::testing::TestWithParam<LatestCase> {};

TEST_P(Latest, PicksTheGreatestVersionWithBuildMetadataBreakingTies) {
  Registry reg;
  for (const auto& ver : GetParam().versions) reg.publish(record(ArtifactKind::Workflow, "w", ver));
  // Two decoys with a far higher version, one under another id and one under another kind. Either
  // would win if the lookup ignored that part of the key.
  reg.publish(record(ArtifactKind::Workflow, "other", "99.0.0"));
  reg.publish(record(ArtifactKind::Skill, "w", "99.0.0"));
  auto latest = reg.latest(ArtifactKind::Workflow, "w");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version.to_string(), GetParam().latest);
}

// Numeric parts compare as numbers, so 10 beats 9 in the core version, after "alpha" and in build
// metadata. A pre-release ranks below its release, a numeric identifier below a word, and a
// version without build metadata below the same one with it. The winner is published first in some
// rows and last in others, so publishing order cannot decide the result.
INSTANTIATE_TEST_SUITE_P(
    Orders, Latest,
    ::testing::Values(LatestCase{{"1.0.0-rc.1", "1.0.0"}, "1.0.0"}, LatestCase{{"1.10.0", "1.9.0"}, "1.10.0"},
                      LatestCase{{"1.0.0-alpha.9", "1.0.0-alpha.10"}, "1.0.0-alpha.10"},
                      LatestCase{{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-1"}, "1.0.0-alpha.1"},
                      LatestCase{{"1.2.0", "1.10.0-rc.1", "1.10.0"}, "1.10.0"},
                      LatestCase{{"1.0.0+b", "1.0.0", "1.0.0+a"}, "1.0.0+b"},
                      LatestCase{{"1.0.0+10", "1.0.0+9"}, "1.0.0+10"}, LatestCase{{"0.0.1"}, "0.0.1"}));

struct GateCase {
  float current;
  std::optional<float> baseline;
  float tolerance;
  std::optional<std::string> refusal;  // the error's display text
};

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, RefusesARegressionBeyondTheToleranceAndStoresNothingThen) {
  const GateCase& c = GetParam();
  Registry reg;
  std::optional<EvalSummary> baseline;
  if (c.baseline) baseline = EvalSummary{*c.baseline};
  auto r = reg.publish_gated(record(ArtifactKind::Harness, "h", "1.0.0"), EvalSummary{c.current}, baseline, c.tolerance);
  auto stored = reg.get(ArtifactKind::Harness, "h", v("1.0.0"));
  if (c.refusal) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Policy);
    EXPECT_EQ(r.error().display(), *c.refusal);
    // A refusal must happen before anything is stored. The return below is needed because the
    // remaining checks expect a stored record.
    EXPECT_FALSE(stored);
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored, *r);
  // The gate writes both rates into the record; an absent baseline stays absent and does not turn
  // into 0.
  EXPECT_EQ(stored->current_pass_rate, c.current);
  EXPECT_EQ(stored->baseline_pass_rate, c.baseline);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A release is refused when its rate is below baseline minus tolerance. In 32-bit floats 0.80 -
// 0.05 rounds to exactly 0.75, so 0.75 passes; in double precision the same floats give about
// 0.75000001 and the row would be refused. Without a baseline even 0.1 passes, but a NaN rate is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gate,
    ::testing::Values(
        GateCase{0.70f, 0.80f, 0.05f, "policy denied: regression: pass_rate 0.700 < baseline 0.800 - tol 0.050"},
        GateCase{0.8f, 0.9f, 0.05f, "policy denied: regression: pass_rate 0.800 < baseline 0.900 - tol 0.050"},
        GateCase{0.75f, 0.80f, 0.05f, std::nullopt},  // not below in 32-bit arithmetic
        GateCase{0.85f, 0.9f, 0.05f, std::nullopt}, GateCase{0.5f, 0.5f, 0.0f, std::nullopt},
        GateCase{0.1f, std::nullopt, 0.05f, std::nullopt},
        // A NaN compares false with everything, so it would otherwise wave any release through.
        GateCase{kNaN, 0.9f, 0.05f, "policy denied: regression gate: pass_rate is NaN"},
        GateCase{0.1f, kNaN, 0.05f, "policy denied: regression gate: baseline is NaN"},
        GateCase{0.1f, 0.9f, kNaN, "policy denied: regression gate: tol is NaN"},
        GateCase{kNaN, std::nullopt, 0.05f, "policy denied: regression gate: pass_rate is NaN"}));

TEST(Registry, ConcurrentPublishersAndReadersSeeWholeRecords) {
  Registry reg;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < kEach; ++i) {
        reg.publish(record(ArtifactKind::Skill, "shared", "1.0.0", t));
        reg.publish(record(ArtifactKind::Skill, "own-" + std::to_string(t), "1.0." + std::to_string(i), i));
        // No other thread publishes under this id and the versions rise with i, so the latest must
        // be the record just written. This relies on numeric ordering, as 1.0.10 has to beat
        // 1.0.9.
        auto latest = reg.latest(ArtifactKind::Skill, "own-" + std::to_string(t));
        ASSERT_TRUE(latest);
        ASSERT_EQ(latest->payload, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The shared key is published 800 times but leaves one record, and the four own ids leave 200
  // versions each: 1 + 4 * 200 = 801.
  EXPECT_EQ(reg.list(ArtifactKind::Skill).size(), static_cast<std::size_t>(1 + kThreads * kEach));
  EXPECT_EQ(reg.get(ArtifactKind::Skill, "own-3", v("1.0.199"))->payload, 199);
}

}  // namespace
}  // namespace kelvo::registry
