/*
 * Table-driven checks of three readers that turn a JSON value into a StepOutcome. Each row holds
 * JSON text together with either the whole outcome or the exact error text it must give. The
 * record reader wants a map with one key naming the variant; the guest reader tries a string
 * "kind" first and otherwise hands the value to the record rules; the lenient reader returns an
 * outcome directly, with no error path to check.
 */
#include "harness/step_outcome.hpp"

#include <gtest/gtest.h>

namespace kelvo::harness {
namespace {

// Takes the parsed value without checking it, so every text passed here must be valid JSON.
json::Value parse(const char* text) { return *json::parse(text); }

TEST(RecordStepOutcome, ReadsBothVariantsAndIgnoresOtherFields) {
  struct Case {
    const char* json;
    StepOutcome expected;
  };
  for (const Case& c : {
           Case{R"({"Continue": {"working_memory": [1], "label": "a"}})", ContinueStep{parse("[1]"), "a"}},
           Case{R"({"Done": {"output": 42, "label": "fin", "extra": true}})", DoneStep{42, "fin"}},
           Case{R"({"Done": {"output": null, "label": ""}})", DoneStep{nullptr, ""}},
       }) {
    auto r = read_step_outcome(parse(c.json));
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(RecordStepOutcome, RefusesOtherShapesNamingWhatItExpected) {
  struct Case {
    const char* json;
    const char* message;
  };
  for (const Case& c : {
           // The rows go from the outside inwards: type of the value, number of keys, variant
           // name, then fields. A map with both Done and Continue is therefore refused for its
           // length of 2, not for the fields its empty Continue lacks.
           Case{"5", "invalid type: integer `5`, expected string or map"},
           Case{"[]", "invalid type: sequence, expected string or map"},
           Case{"null", "invalid type: unit value, expected string or map"},
           Case{"{}", "invalid length 0, expected map with a single key"},
           Case{R"({"Done": {"output": 1, "label": "x"}, "Continue": {}})", "invalid length 2, expected map with a single key"},
           Case{R"("Done")", "invalid type: unit variant, expected struct variant StepOutcome::Done"},
           Case{R"("Finish")", "unknown variant `Finish`, expected `Continue` or `Done`"},
           Case{R"({"Finish": {}})", "unknown variant `Finish`, expected `Continue` or `Done`"},
           Case{R"({"Done": {"output": 1}})", "missing field `label`"},
           Case{R"({"Continue": {"label": "x"}})", "missing field `working_memory`"},
           Case{R"({"Done": {"output": 1, "label": 7}})", "invalid type: integer `7`, expected a string"},
           Case{R"({"Done": ["out", "label"]})", "invalid type: sequence, expected struct variant StepOutcome::Done"},
       }) {
    auto r = read_step_outcome(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(GuestStepOutcome, TheKindFormIgnoresAsciiCaseAndDefaultsItsFields) {
  struct Case {
    const char* json;
    StepOutcome expected;
  };
  for (const Case& c : {
           // In this form a label that is missing or not a string becomes "step", so the label 3
           // below is no error, while the record form refuses a label of 7. A missing output or
           // working_memory becomes null.
           Case{R"({"kind": "Done", "output": 42})", DoneStep{42, "step"}},
           Case{R"({"kind": "DONE", "output": 42, "label": "fin"})", DoneStep{42, "fin"}},
           Case{R"({"kind": "done"})", DoneStep{nullptr, "step"}},
           Case{R"({"kind": "continue", "working_memory": {"n": 1}})", ContinueStep{parse(R"({"n": 1})"), "step"}},
           Case{R"({"kind": "Continue", "label": 3, "other": 1})", ContinueStep{nullptr, "step"}},
           // A kind that is not a string falls back to the record form.
           Case{R"({"Done": {"output": "x", "label": "l"}})", DoneStep{"x", "l"}},
       }) {
    auto r = read_guest_step_outcome(parse(c.json));
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(GuestStepOutcome, UnknownKindsAndOtherShapesFail) {
  struct Case {
    const char* json;
    const char* message;
  };
  for (const Case& c : {
           // The message carries the kind in lower case, so "Finish" is reported as finish. The
           // numeric kind falls back to the record form, which counts two keys and fails on that.
           Case{R"({"kind": "Finish", "output": 1})", "unknown StepOutcome kind finish"},
           Case{R"({"kind": 1, "output": 1})", "invalid length 2, expected map with a single key"},
           Case{"5", "invalid type: integer `5`, expected string or map"},
           Case{R"("done")", "unknown variant `done`, expected `Continue` or `Done`"},
       }) {
    auto r = read_guest_step_outcome(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(LenientStepOutcome, DoneThenWorkingMemoryThenTheWholeValue) {
  struct Case {
    const char* json;
    StepOutcome expected;
  };
  for (const Case& c : {
           // The presence of the "done" key decides, not its value: the next row finishes with
           // null although it also has working_memory. With neither key the whole value becomes
           // the memory, and a label inside it stays there instead of naming the step.
           Case{R"({"done": 5})", DoneStep{5, "step"}},
           Case{R"({"done": null, "label": "end", "working_memory": 1})", DoneStep{nullptr, "end"}},
           Case{R"({"working_memory": 3, "label": "x"})", ContinueStep{3, "x"}},
           Case{R"({"working_memory": 3, "label": 9})", ContinueStep{3, "step"}},
           Case{R"({"n": 1, "label": "x"})", ContinueStep{parse(R"({"label": "x", "n": 1})"), "step"}},
           Case{"7", ContinueStep{7, "step"}},
           Case{"null", ContinueStep{nullptr, "step"}},
       }) {
    EXPECT_EQ(read_lenient_step_outcome(parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace kelvo::harness
