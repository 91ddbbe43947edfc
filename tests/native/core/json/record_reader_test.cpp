/*
 * Turns JSON values into C++ structs, enums and variants and checks both the results and the exact
 * error texts. The Read specialisations describe a type's fields, names or tags in static tables,
 * and a nested member is read through the specialisation for its own type, which therefore has to
 * be declared before the record that uses it. The read function works on a value that is already
 * parsed, so its errors carry no position; read_text starts from the text and can report line,
 * column and repeated keys. Most tests are lists of inputs with the message expected, where "ok"
 * means the value was read.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/record.hpp"

// Records shaped like the ones the tree reads, declared once for all tests below.
namespace sample {

enum class Mode { Default, AcceptEdits, Plan, Bypass };

struct Handler {
  std::string name;
};

struct Hook {
  std::string event;
  std::optional<std::string> matcher;
  Handler handler;
};

struct Agent {
  std::string description;
  std::string prompt;
  std::vector<std::string> tools;
  std::optional<std::string> model;
};

// The defaults of workers and mode are neither zero nor the first enumerator, so a field left
// untouched can be told from one that was reset.
struct Options {
  std::optional<std::uint32_t> max_turns;
  bool fork = false;
  std::map<std::string, std::string> env;
  std::size_t workers = 4;
  std::optional<double> max_cost;
  float weight = 0;
  std::int8_t offset = 0;
  Mode mode = Mode::Bypass;
  kelvo::json::Value thinking;
};

struct AllowAll {};
struct AllowList {
  std::vector<std::string> tools;
};
using Policy = std::variant<AllowAll, AllowList>;

struct Text {
  std::string text;
};
struct Attachment {
  std::string media_ref;
  std::string mime;
  std::optional<std::string> caption;
};
using Content = std::variant<Text, Attachment>;

struct Preset {
  std::string type;
  std::string preset;
};
using Prompt = std::variant<std::string, Preset>;

}  // namespace sample

namespace kelvo::record {

// Works in both directions: read turns a name into the enum value, and name gives the text for a
// value. The order of the entries is the order in which error messages list the names. With
// allow_empty_object, {"plan":{}} is accepted as well as {"plan":null}.
const Enum<sample::Mode>& mode_names() {
  static const auto names = Enum<sample::Mode>({{"default", sample::Mode::Default},
                                                {"acceptEdits", sample::Mode::AcceptEdits},
                                                {"plan", sample::Mode::Plan},
                                                {"bypassPermissions", sample::Mode::Bypass}})
                                .allow_empty_object();
  return names;
}

template <>
struct Read<sample::Mode> {
  static Result<sample::Mode> read(const Node& n) { return mode_names().read(n); }
};

template <>
struct Read<sample::Handler> {
  static Result<sample::Handler> read(const Node& n) {
    // Built on the first call and reused afterwards. The label is what messages print after
    // "expected", as in "expected struct Handler".
    static const auto fields =
        Fields<sample::Handler>("struct Handler").required("name", &sample::Handler::name);
    return fields.read(n);
  }
};

template <>
struct Read<sample::Hook> {
  static Result<sample::Hook> read(const Node& n) {
    // The order of these calls matters: it gives each field its place in the array form, so
    // ["Stop",null,["h"]] is event, matcher, handler, and it decides which missing field is named
    // first. An optional field may be absent or null.
    static const auto fields = Fields<sample::Hook>("struct Hook")
                                   .required("event", &sample::Hook::event)
                                   .optional("matcher", &sample::Hook::matcher)
                                   .required("handler", &sample::Hook::handler);
    return fields.read(n);
  }
};

template <>
struct Read<sample::Agent> {
  static Result<sample::Agent> read(const Node& n) {
    // A defaulted field may be absent but not null: tools given as null is an invalid type, while
    // the optional model accepts it. With excess_in_sequence a surplus element is reported as
    // "expected 4 elements in sequence" instead of "expected fewer elements in array".
    static const auto fields = Fields<sample::Agent>("struct Agent")
                                   .required("description", &sample::Agent::description)
                                   .required("prompt", &sample::Agent::prompt)
                                   .defaulted("tools", &sample::Agent::tools)
                                   .optional("model", &sample::Agent::model)
                                   .excess_in_sequence();
    return fields.read(n);
  }
};

template <>
struct Read<sample::Options> {
  static Result<sample::Options> read(const Node& n) {
    using O = sample::Options;
    // Every field is optional or defaulted, so {} and [] both read successfully. The extra usize
    // argument sets the type name used in messages for workers; the other numbers are named after
    // their member type, such as u32 or i8.
    static const auto fields = Fields<O>("struct Options")
                                   .optional("max_turns", &O::max_turns)
                                   .defaulted("fork", &O::fork)
                                   .defaulted("env", &O::env)
                                   .defaulted("workers", &O::workers, usize)
                                   .optional("max_cost", &O::max_cost)
                                   .defaulted("weight", &O::weight)
                                   .defaulted("offset", &O::offset)
                                   .defaulted("mode", &O::mode)
                                   .defaulted("thinking", &O::thinking);
    return fields.read(n);
  }
};

template <>
struct Read<sample::Policy> {
  static Result<sample::Policy> read(const Node& n) {
    // The "mode" key picks the alternative. A unit alternative has no fields, and whatever else
    // the object holds is ignored, so "tools":5 beside allow_all is accepted. With accept_index
    // the tag may also be a position in the order of these calls: 0 is allow_all and 1 is
    // allow_list.
    static const auto tagged =
        Tagged<sample::Policy>("Policy", "mode")
            .unit("allow_all", sample::AllowAll{})
            .variant("allow_list", Fields<sample::AllowList>("struct variant Policy::AllowList")
                                       .required("tools", &sample::AllowList::tools)
                                       .excess_in_sequence())
            .accept_index();
    return tagged.read(n);
  }
};

template <>
struct Read<sample::Content> {
  static Result<sample::Content> read(const Node& n) {
    using sample::Attachment;
    using sample::Text;
    // In the array form the tag comes first and the fields follow in the order declared here.
    // Lengths in messages leave the tag out: ["attachment","r"] is reported as length 1.
    static const auto tagged =
        Tagged<sample::Content>("Content", "kind")
            .variant("text", Fields<Text>("struct variant Content::Text")
                                 .required("text", &Text::text)
                                 .excess_in_sequence())
            .variant("attachment", Fields<Attachment>("struct variant Content::Attachment")
                                       .required("media_ref", &Attachment::media_ref)
                                       .required("mime", &Attachment::mime)
                                       .optional("caption", &Attachment::caption)
                                       .excess_in_sequence())
            .accept_index();
    return tagged.read(n);
  }
};

template <>
struct Read<sample::Prompt> {
  static Result<sample::Prompt> read(const Node& n) {
    // A string is the first alternative and needs no table. Everything else has to fit Preset, as
    // an object or as an array.
    if (n->is_string()) return sample::Prompt(n->get<std::string>());
    static const auto preset = Fields<sample::Preset>("struct Preset")
                                   .required("type", &sample::Preset::type)
                                   .required("preset", &sample::Preset::preset);
    // The reason Preset gives for failing does not reach the caller: {"preset":"p"} lacks type,
    // yet the message is the general "data did not match any variant of untagged enum Prompt".
    return untagged<sample::Prompt>(n, "Prompt", [&](const Node& node) -> Result<sample::Prompt> {
      auto r = preset.read(node);
      if (!r) return r.error();
      return sample::Prompt(std::move(*r));
    });
  }
};

namespace {

// The tag argument is there for its type alone; its value is not used. Text that is not valid JSON
// gives a message starting with "parse: ", so a slip in a test's input cannot be mistaken for an
// error of the record reader.
std::string message_of(std::string_view text, auto tag) {
  using T = decltype(tag);
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().to_string();
  auto r = read<T>(*v);
  if (r) return "ok";
  EXPECT_EQ(r.error().line, 0u) << "values without text carry no position";
  return r.error().message;
}

struct Case {
  std::string text;
  std::string message;
};

void expect_messages(const std::vector<Case>& cases, auto tag) {
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, tag), c.message) << c.text;
}

TEST(Describe, KindsOfValueFound) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"2.5", "floating point `2.5`"},
      {"3.0", "floating point `3.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {R"("a\"b\n\t\u0000\u0007é")", R"(string "a\"b\n\t\0\u{7}é")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(describe(*json::parse(text)), found) << text;
}

TEST(Describe, ExpectedNames) {
  std::vector<std::string_view> names = {"a", "b", "c"};
  // The wording depends on the count: one name stands alone, two are joined by "or", three become
  // a "one of" list, and an empty list has a sentence of its own.
  EXPECT_EQ(expected_names(std::span(names).first(1)), "`a`");
  EXPECT_EQ(expected_names(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(expected_names(names), "one of `a`, `b`, `c`");
  EXPECT_EQ(expected_names({}), "there are no variants");
}

TEST(Records, ObjectForm) {
  // Unknown keys are ignored. When several required fields are missing, the one declared first is
  // named, so {} complains about event although handler is missing too. An error inside a nested
  // record comes up unchanged, without the name of the outer field.
  expect_messages(
      {
          {R"({"event":"Stop","handler":{"name":"h"}})", "ok"},
          {R"({"event":"Stop","handler":{"name":"h"},"matcher":null,"other":[1]})", "ok"},
          {R"({"handler":{"name":"h"}})", "missing field `event`"},
          {R"({})", "missing field `event`"},
          {R"({"event":"Stop"})", "missing field `handler`"},
          {R"({"event":5,"handler":{}})", "invalid type: integer `5`, expected a string"},
          // Keys are visited in the object's order: "event" fails before "handler" is seen.
          {R"({"handler":3,"event":null})", "invalid type: unit value, expected a string"},
          {R"({"event":"Stop","handler":{}})", "missing field `name`"},
          {R"({"event":"Stop","handler":"h"})", "invalid type: string \"h\", expected struct Handler"},
          {R"("Stop")", "invalid type: string \"Stop\", expected struct Hook"},
          {R"({"event":"Stop","matcher":7,"handler":{"name":"h"}})",
           "invalid type: integer `7`, expected a string"},
      },
      sample::Hook{});
}

TEST(Records, ArrayForm) {
  // An array may stop early only if the fields left out are optional or defaulted. ["Stop"] also
  // leaves out handler, which is required, so it fails with the length found, 1, and the full
  // count, 3.
  expect_messages(
      {
          {R"(["Stop",null,["h"]])", "ok"},
          {R"(["Stop"])", "invalid length 1, expected struct Hook with 3 elements"},
          {R"([])", "invalid length 0, expected struct Hook with 3 elements"},
          {R"(["Stop",null,["h"],4])", "invalid length 4, expected fewer elements in array"},
          {R"(["Stop",null,[]])", "invalid length 0, expected struct Handler with 1 element"},
      },
      sample::Hook{});
  // Here tools and model may be left off the end, so two elements are enough. A null in the place
  // of tools is refused, as it is in the object form.
  expect_messages(
      {
          {R"(["d","p"])", "ok"},
          {R"(["d","p",["t"],"m"])", "ok"},
          {R"(["d"])", "invalid length 1, expected struct Agent with 4 elements"},
          {R"(["d","p",[],null,5])", "invalid length 5, expected 4 elements in sequence"},
          {R"(["d","p",null])", "invalid type: unit value, expected a sequence"},
      },
      sample::Agent{});
  auto agent = read<sample::Agent>(*json::parse(R"(["d","p",["x","y"]])"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->tools, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(agent->model);
}

TEST(Records, FieldTypes) {
  // "Invalid value" is for a number of the right kind that does not fit, such as 4294967296, one
  // past the u32 maximum, or 128 for an i8. "Invalid type" is for the wrong kind, and a double is
  // the wrong kind for an integer field even when it is whole, as 1.0 is. An enum may be a name or
  // an object with exactly one key whose value is empty.
  expect_messages(
      {
          {R"({})", "ok"},
          {R"({"max_turns":4294967295})", "ok"},
          {R"({"max_turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
          {R"({"max_turns":-1})", "invalid value: integer `-1`, expected u32"},
          {R"({"max_turns":2.5})", "invalid type: floating point `2.5`, expected u32"},
          {R"({"max_turns":"3"})", "invalid type: string \"3\", expected u32"},
          {R"({"fork":null})", "invalid type: unit value, expected a boolean"},
          {R"({"fork":1})", "invalid type: integer `1`, expected a boolean"},
          {R"({"env":[]})", "invalid type: sequence, expected a map"},
          {R"({"env":null})", "invalid type: unit value, expected a map"},
          {R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
          {R"({"workers":-2})", "invalid value: integer `-2`, expected usize"},
          {R"({"workers":1.0})", "invalid type: floating point `1.0`, expected usize"},
          {R"({"max_cost":"x"})", "invalid type: string \"x\", expected f64"},
          {R"({"weight":true})", "invalid type: boolean `true`, expected f32"},
          {R"({"offset":128})", "invalid value: integer `128`, expected i8"},
          {R"({"offset":-129})", "invalid value: integer `-129`, expected i8"},
          {R"({"mode":null})", "invalid type: unit value, expected string or map"},
          {R"({"mode":"Plan"})",
           "unknown variant `Plan`, expected one of `default`, `acceptEdits`, `plan`, "
           "`bypassPermissions`"},
          {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
          {R"({"mode":{"plan":null,"default":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"mode":{"plan":1}})", "invalid type: integer `1`, expected unit"},
          {R"({"mode":{"nope":null}})",
           "unknown variant `nope`, expected one of `default`, `acceptEdits`, `plan`, "
           "`bypassPermissions`"},
          {R"({"mode":2})", "invalid type: integer `2`, expected string or map"},
          {"[]", "ok"},
          {"[null,false,{},4,null,0.5,-3,\"plan\",{\"x\":1}]", "ok"},
          {"[null,false,{},4,null,0.5,-3,\"plan\",{},10]",
           "invalid length 10, expected fewer elements in array"},
      },
      sample::Options{});

  // The integer 3 is accepted for a double field, though the reverse is refused. mode uses the
  // one-key object form with an empty object as its value.
  auto o = read<sample::Options>(*json::parse(
      R"({"max_cost":3,"weight":0.1,"mode":{"plan":{}},"thinking":{"b":[1]},"env":{"B":"2","A":"1"}})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->max_cost, 3.0);
  // Compared with 0.1f, as the value is narrowed to a float and no longer equals the double 0.1.
  EXPECT_EQ(o->weight, 0.1f);
  EXPECT_EQ(o->mode, sample::Mode::Plan);
  EXPECT_EQ(o->workers, 4u);
  EXPECT_EQ(json::dump(o->thinking), R"({"b":[1]})");
  EXPECT_EQ(o->env.begin()->first, "A");
  auto defaults = read<sample::Options>(*json::parse("{\"thinking\":null}"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->mode, sample::Mode::Bypass);
  // A field of type Value takes null as ordinary data, where a defaulted bool or map would refuse
  // it.
  EXPECT_TRUE(defaults->thinking.is_null());
}

TEST(Records, EnumUnitValueMayBeNullOnly) {
  // Without allow_empty_object the value beside the name must be null, and {} is an error. The
  // names are listed in the order given here, hence "`plan` or `default`".
  auto strict = Enum<sample::Mode>({{"plan", sample::Mode::Plan}, {"default", sample::Mode::Default}});
  EXPECT_TRUE(strict.read(Node(*json::parse(R"({"plan":null})"))));
  EXPECT_EQ(strict.read(Node(*json::parse(R"({"plan":{}})"))).error().message,
            "invalid type: map, expected unit");
  EXPECT_EQ(strict.read(Node(*json::parse(R"("x")"))).error().message,
            "unknown variant `x`, expected `plan` or `default`");
  // The index range follows the number of names: with a single one, 0 is valid and 1 is refused as
  // out of range.
  auto indexed = Enum<sample::Mode>({{"plan", sample::Mode::Plan}}).accept_index();
  EXPECT_EQ(*indexed.read(Node(*json::parse("0"))), sample::Mode::Plan);
  EXPECT_EQ(indexed.read(Node(*json::parse("1"))).error().message,
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
  EXPECT_EQ(mode_names().name(sample::Mode::AcceptEdits), "acceptEdits");
}

TEST(Records, InternallyTagged) {
  // An index that is too high is an invalid value, but a negative number or 1.0 is not accepted as
  // a tag at all and is an invalid type. In the array form ["allow_list"] has length 0 because the
  // tag is not counted, and [] has no tag, so the missing field is mode.
  expect_messages(
      {
          {R"({"mode":"allow_all","tools":5})", "ok"},
          {R"({"mode":"allow_list","tools":[]})", "ok"},
          {R"({"mode":1,"tools":["a"]})", "ok"},
          {R"({"mode":"allow_list"})", "missing field `tools`"},
          {R"({"tools":[]})", "missing field `mode`"},
          {R"({"mode":"Allow_all"})", "unknown variant `Allow_all`, expected `allow_all` or `allow_list`"},
          {R"({"mode":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {R"({"mode":-1})", "invalid type: integer `-1`, expected variant identifier"},
          {R"({"mode":null})", "invalid type: unit value, expected variant identifier"},
          {R"({"mode":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
          {R"("allow_all")", "invalid type: string \"allow_all\", expected internally tagged enum Policy"},
          {R"(["allow_list",["a"]])", "ok"},
          {R"(["allow_list"])", "invalid length 0, expected struct variant Policy::AllowList with 1 element"},
          {R"(["allow_list",[],[]])", "invalid length 2, expected 1 element in sequence"},
          {R"([])", "missing field `mode`"},
      },
      sample::Policy{});
  // Keys that belong to another alternative count as unknown and are ignored, so an attachment may
  // carry a text key. Tag names are case-sensitive: "Text" is not "text".
  expect_messages(
      {
          {R"({"kind":"attachment","media_ref":"r","mime":"m","text":"ignored"})", "ok"},
          {R"({"kind":"text"})", "missing field `text`"},
          {R"({"kind":"text","text":[]})", "invalid type: sequence, expected a string"},
          {R"({"kind":"Text","text":"a"})", "unknown variant `Text`, expected `text` or `attachment`"},
          {R"(["attachment","r","m",null])", "ok"},
          {R"(["attachment","r","m"])", "ok"},
          {R"(["attachment","r"])",
           "invalid length 1, expected struct variant Content::Attachment with 3 elements"},
          {R"(["attachment","r","m",null,1])", "invalid length 4, expected 3 elements in sequence"},
          {R"(5)", "invalid type: integer `5`, expected internally tagged enum Content"},
      },
      sample::Content{});
  // Index 0 selects the alternative registered first, text.
  auto c = read<sample::Content>(*json::parse(R"({"kind":0,"text":"hi"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<sample::Text>(*c).text, "hi");
}

TEST(Records, Untagged) {
  // The array form works for Preset here too. The last two rows fail for different reasons but
  // give the same message.
  expect_messages(
      {
          {R"("plain")", "ok"},
          {R"({"type":"t","preset":"p"})", "ok"},
          {R"(["t","p"])", "ok"},
          {R"({"preset":"p"})", "data did not match any variant of untagged enum Prompt"},
          {R"(5)", "data did not match any variant of untagged enum Prompt"},
      },
      sample::Prompt{});
}

TEST(Records, FallbackForUnknownTags) {
  struct Known {
    std::string a;
  };
  using Message = std::variant<Known, std::string>;
  // Without a fallback, the tag "other" would be an unknown variant. The fallback is handed the
  // node and builds the result itself, here by keeping the tag's text as the string alternative.
  auto tagged = Tagged<Message>("Message", "type")
                    .variant("known", Fields<Known>("struct variant Message::Known")
                                          .defaulted("a", &Known::a))
                    .fallback([](const Node& n, std::size_t) -> Result<Message> {
                      return Message(n.value()["type"].get<std::string>());
                    });
  auto r = tagged.read(Node(*json::parse(R"({"type":"other","x":1})")));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::string>(*r), "other");
  // The fallback covers unknown names, not tags of the wrong type: a boolean tag is still an
  // error.
  EXPECT_EQ(tagged.read(Node(*json::parse(R"({"type":true})"))).error().message,
            "invalid type: boolean `true`, expected variant identifier");
}

// Records read from text know where each value stood and which keys were repeated.
struct FromText {
  std::string text;
  std::string error;  // full to_string() text
  friend std::ostream& operator<<(std::ostream& os, const FromText& c) { return os << c.text; }
};

class RecordsFromText : public ::testing::TestWithParam<FromText> {};

// The type read is Hook for all rows, so the table can mix record errors with errors from the
// parser itself.
TEST_P(RecordsFromText, PositionedErrors) {
  auto r = read_text<sample::Hook>(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().to_string(), GetParam().error);
}

// A wrong value is reported at its last byte: in {"event": 12 the digits are columns 11 and 12, so
// the error is at 12. A missing field or a short array is reported at the closing bracket, and a
// repeated key at its closing quote: the second "event" spans columns 14 to 20. The last row never
// becomes a value, and its text comes from the parser.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordsFromText,
    ::testing::Values(
        FromText{"{\"event\":\"a\",\"event\":\"b\",\"handler\":{\"name\":\"h\"}}",
                 "duplicate field `event` at line 1 column 20"},
        FromText{"{\"event\":\"a\",\n\"handler\":{\"name\":\"h\",\"name\":\"i\"}}",
                 "duplicate field `name` at line 2 column 28"},
        FromText{"{\"event\":\"a\"\n}", "missing field `handler` at line 2 column 1"},
        FromText{"{\"event\": 12,\"handler\":{}}", "invalid type: integer `12`, expected a string at line 1 column 12"},
        FromText{"{\"event\":\"a\",\"handler\":\n  [1]}", "invalid type: integer `1`, expected a string at line 2 column 4"},
        FromText{"[\"a\"]", "invalid length 1, expected struct Hook with 3 elements at line 1 column 5"},
        FromText{"{\"event\":\"a\"", "EOF while parsing an object at line 1 column 12"}));

TEST(Records, RepeatedUnknownKeysAndMapKeysAreNotErrors) {
  // Repeats are errors for declared fields and for the tag. The key x is unknown to Hook, and the
  // keys of env are data, so both may repeat; in the map the last value wins.
  EXPECT_TRUE(read_text<sample::Hook>(
      R"({"x":1,"x":2,"event":"a","handler":{"name":"h"}})"));
  auto o = read_text<sample::Options>(R"({"env":{"A":"1","A":"2"}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->env.at("A"), "2");
  auto tagged = read_text<sample::Content>(R"({"kind":"text","kind":"text","text":"a"})");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message, "duplicate field `kind`");
}

TEST(Records, NestedListsOfRecords) {
  auto hooks = read<std::vector<sample::Hook>>(
      *json::parse(R"([{"event":"a","handler":{"name":"h"}},{"event":"b"}])"));
  ASSERT_FALSE(hooks);
  // The first hook is valid and the second lacks handler; one bad element fails the whole list.
  EXPECT_EQ(hooks.error().message, "missing field `handler`");
  auto none = read<std::optional<std::vector<sample::Hook>>>(*json::parse("null"));
  ASSERT_TRUE(none);
  // Two layers are checked: the read succeeded, and the optional inside it is empty because null
  // means no list.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kelvo::record
