/*
 * Checks how a scorer outcome is read from parsed JSON, down to the exact error text. A single
 * parameterised test runs over a table of cases and compares either the outcome or the error,
 * depending on which of the two the case expects.
 */
#include "eval/scorer.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::eval {
namespace {

struct ReadCase {
  const char* json;
  // Set when reading must succeed; nullopt means it must fail with the text in error, which is not
  // looked at otherwise.
  std::optional<ScorerOutcome> outcome;
  const char* error = "";
};

class ReadOutcome : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadOutcome, FromAnObjectOrAnArrayOfTheThreeFields) {
  const ReadCase& c = GetParam();
  auto value = json::parse(c.json);
  ASSERT_TRUE(value);
  auto r = read_outcome(*value);
  if (c.outcome) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *c.outcome);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// In an array the position decides the field: passed, score, note. An unknown object member is
// ignored, but a fourth array element is an error. When several fields are missing, the first in
// that order is reported, so {"note":"n"} names passed and not score.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOutcome,
    ::testing::Values(
        ReadCase{R"({"passed":true,"score":0.75,"note":"ok","extra":1})", ScorerOutcome{true, 0.75f, "ok"}},
        ReadCase{R"([true,1,""])", ScorerOutcome{true, 1.0f, ""}},
        ReadCase{R"({"passed":false,"score":0.1,"note":""})", ScorerOutcome{false, 0.1f, ""}},
        ReadCase{R"({"passed":true,"score":0.75})", std::nullopt, "missing field `note`"},
        ReadCase{R"({"note":"n"})", std::nullopt, "missing field `passed`"},
        ReadCase{R"([true,1])", std::nullopt, "invalid length 2, expected struct ScorerOutcome with 3 elements"},
        ReadCase{R"([true,1,"",4])", std::nullopt, "invalid length 4, expected fewer elements in array"},
        ReadCase{"1", std::nullopt, "invalid type: integer `1`, expected struct ScorerOutcome"},
        ReadCase{R"({"passed":1,"score":1,"note":""})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        // Members are read in key order, so a bad note is found before a bad passed.
        ReadCase{R"({"passed":1,"score":1,"note":2})", std::nullopt, "invalid type: integer `2`, expected a string"},
        ReadCase{R"({"passed":true,"score":"high","note":""})", std::nullopt,
                 "invalid type: string \"high\", expected f32"}));

}  // namespace
}  // namespace kelvo::eval
