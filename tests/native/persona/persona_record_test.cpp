/*
 * Checks that a rendered persona reads the same from a JSON object as from an array of its fields
 * in fixed order, and that unsuitable input is refused with an exact message. The tests parse text
 * into a JSON value first and then pass it to record::read, so the refusals concern the shape of
 * the data and not JSON syntax.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "persona/persona.hpp"

namespace kelvo::persona {
namespace {

record::Result<RenderedPersona> read_text(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return record::read<RenderedPersona>(*value);
}

// The key order differs from the array form on purpose of the comparison below: estimated_tokens
// stands second here and last there. Optional fields are simply left out.
constexpr const char* kObject = R"({"identity": "Ada", "estimated_tokens": 7,
  "salient_traits": [{"label": "calm", "weight": 0.75, "description": "stays calm"}],
  "style": {"tone": "warm"}, "metadata": {"framework": "static", "clearance": "internal"}})";

TEST(RenderedPersonaRecord, ObjectAndArrayFormsAgree) {
  auto from_object = read_text(kObject);
  ASSERT_TRUE(from_object) << from_object.error().to_string();
  EXPECT_EQ(from_object->identity, "Ada");
  EXPECT_EQ(from_object->estimated_tokens, 7u);
  ASSERT_EQ(from_object->salient_traits.size(), 1u);
  EXPECT_FLOAT_EQ(from_object->salient_traits[0].weight, 0.75f);
  EXPECT_EQ(from_object->style.tone, std::optional<std::string>("warm"));
  // The member ends in an underscore because register is a C++ keyword.
  EXPECT_FALSE(from_object->style.register_);
  EXPECT_EQ(from_object->metadata.clearance, std::optional<Clearance>(Clearance::Internal));
  EXPECT_TRUE(from_object->metadata.compartments.empty());

  // An array has no keys, so the absent style fields must be written as null. The metadata list
  // may stop after two of its three elements, which leaves compartments empty.
  auto from_array = read_text(
      R"(["Ada", [["calm", 0.75, "stays calm"]], ["warm", null, null], ["static", "internal"], 7])");
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(RenderedPersonaRecord, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Empty objects pass for style and metadata, but [] for metadata and ["warm"] for style do not.
  // The length in a message is the number of elements given, so ["warm"] reports 1 where 3 are
  // expected.
  const Case cases[] = {
      {R"({"identity": "a", "salient_traits": [], "style": {}, "metadata": {}})", "missing field `estimated_tokens`"},
      {R"({"salient_traits": [], "style": {}, "metadata": {}})", "missing field `identity`"},
      {R"(["a", [], {}, {}])", "invalid length 4, expected struct RenderedPersona with 5 elements"},
      {R"(["a", [], ["warm"], {}, 1])", "invalid length 1, expected struct StyleSpec with 3 elements"},
      {R"(["a", [], {}, [], 1])", "invalid length 0, expected struct PersonaMetadata with 3 elements"},
      {R"(["a", [], {}, {}, 1, 2])", "invalid length 6, expected fewer elements in array"},
      {R"({"identity": "a", "salient_traits": [{"label": "x", "description": "d"}], "style": {},
           "metadata": {}, "estimated_tokens": 1})",
       "missing field `weight`"},
      {R"({"identity": "a", "salient_traits": [], "style": {}, "metadata": {}, "estimated_tokens": -1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"identity": "a", "salient_traits": [], "style": {}, "metadata": {}, "estimated_tokens": 2.5})",
       "invalid type: floating point `2.5`, expected u32"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.text);
    // Stops the test on malformed JSON, before the value is dereferenced.
    ASSERT_TRUE(value) << c.text;
    auto r = record::read<RenderedPersona>(*value);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(RenderedPersonaRecord, ClearanceNamesAndShapes) {
  // Besides a plain string, a clearance may be an object whose single key is the name, with null
  // as its value.
  auto one_key = read_text(R"({"identity": "a", "salient_traits": [], "style": {},
      "metadata": {"clearance": {"mnpi": null}}, "estimated_tokens": 0})");
  ASSERT_TRUE(one_key) << one_key.error().to_string();
  EXPECT_EQ(one_key->metadata.clearance, std::optional<Clearance>(Clearance::Mnpi));

  auto unknown = read_text(R"({"identity": "a", "salient_traits": [], "style": {},
      "metadata": {"clearance": "secret"}, "estimated_tokens": 0})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `secret`, expected one of `public`, `internal`, `confidential`, `restricted`, `mnpi`");

  // A number fits neither shape, so the message names the two accepted kinds instead of listing
  // the variants.
  auto wrong_kind = read_text(R"({"identity": "a", "salient_traits": [], "style": {},
      "metadata": {"clearance": 3}, "estimated_tokens": 0})");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message, "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace kelvo::persona
