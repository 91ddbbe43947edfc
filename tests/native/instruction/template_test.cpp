/*
 * Checks the substitution of variables into text and the building of chat messages from such
 * texts. The first tests render single strings from tables of template, variables and expected
 * output. The later ones render whole chat templates, where placeholders expand into lists of
 * messages and partials stand in for variables the caller leaves out. Rendered messages are
 * flattened to pairs of role and content so that a whole conversation compares at once.
 */
#include "instruction/template.hpp"

#include <gtest/gtest.h>

namespace kelvo::instruction {
namespace {

Variables vars(std::string_view json_object) { return json::parse(json_object).value().get<Variables>(); }

TEST(StringTemplate, Substitution) {
  // Strings go in bare and other values as compact JSON with sorted keys. A name without a
  // variable leaves its braces in place, and doubled braces are no escape: only the inner pair is
  // replaced. If both "a" and "a}b" are given, "{a}b}" reads as {a} followed by "b}"; with "a}b"
  // alone, the whole matches.
  struct Case {
    const char* text;
    const char* vars;
    const char* out;
  } cases[] = {
      {"Hello {name}", R"({"name":"Ada"})", "Hello Ada"},
      {"Hello {name}", R"({"name":7})", "Hello 7"},
      {"Hi {name}!", R"({"name":null})", "Hi null!"},
      {"Hi {name}!", R"({"name":true})", "Hi true!"},
      {"Hi {name}!", R"({"name":[1, 2]})", "Hi [1,2]!"},
      {"Hi {name}!", R"({"name":{"b":1,"a":2}})", R"(Hi {"a":2,"b":1}!)"},
      {"Hi {name}!", R"({"name":1.0})", "Hi 1.0!"},
      {"Hi {name}!", "{}", "Hi {name}!"},
      {"{a}{a}", R"({"a":"x"})", "xx"},
      {"{ name }", R"({"name":"x"})", "{ name }"},
      {"{{name}}", R"({"name":"x"})", "{x}"},
      {R"(JSON {"k": 1} stays {k})", R"({"k":"v"})", R"(JSON {"k": 1} stays v)"},
      {"{unknown} and {a}", R"({"a":"b","other":"c"})", "{unknown} and b"},
      {"{1}", R"({"1":"x"})", "x"},
      {"{}", R"({"":"empty"})", "empty"},
      {"{a}b} {a}", R"({"a}b":"X","a":"y"})", "yb} y"},
      {"{a}b}", R"({"a}b":"X"})", "X"},
      {"trailing {", R"({"a":"x"})", "trailing {"},
      {"{é}", R"({"é":"ü"})", "ü"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringTemplate{c.text}.render(vars(c.vars)), c.out) << c.text;
}

// Inserted text is never read again, whatever order the variables come in.
TEST(StringTemplate, InsertedTextIsNotExpandedAgain) {
  // Replacing one variable after another would give "xx" here if a went first, and "xx" on the
  // next line if b went first, so the two lines together rule out both orders.
  EXPECT_EQ(StringTemplate{"{a}{b}"}.render(vars(R"({"a":"{b}","b":"x"})")), "{b}x");
  EXPECT_EQ(StringTemplate{"{b}{a}"}.render(vars(R"({"a":"x","b":"{a}"})")), "{a}x");
  EXPECT_EQ(StringTemplate{"{z}"}.render(vars(R"({"a":"A","z":"{a}"})")), "{a}");
}

TEST(MessageRole, ParsingIsExact) {
  EXPECT_EQ(parse_role("system"), MessageRole::System);
  EXPECT_EQ(parse_role("assistant"), MessageRole::Assistant);
  EXPECT_EQ(parse_role("tool"), MessageRole::Tool);
  // Names are case-sensitive, and whatever is not recognised, the empty string included, becomes
  // User instead of an error.
  for (const char* other : {"user", "System", "", "robot"}) EXPECT_EQ(parse_role(other), MessageRole::User) << other;
}

std::vector<std::pair<std::string, std::string>> flat(const std::vector<RenderedMessage>& msgs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : msgs) out.emplace_back(std::string(role_name(m.role)), m.content);
  return out;
}

TEST(ChatPromptTemplate, FiveMessageExample) {
  ChatPromptTemplate t;
  t.messages = {MessageTemplate::system("You are {role}"), MessageTemplate::placeholder("history"),
                MessageTemplate::user("{q}")};
  ChatPromptTemplate bound = t.with_partial("role", "terse");
  // with_partial returns a changed copy and leaves t without partials.
  EXPECT_TRUE(t.partials.empty());
  auto msgs = bound.render(
      vars(R"({"q":"hi","history":[{"role":"assistant","content":"earlier {q}"},"x",{"role":"robot"}]})"));
  using P = std::pair<std::string, std::string>;
  // History content is not rendered, so its {q} stays. The bare "x" and the entry with an unknown
  // role and no content both become empty user messages rather than being dropped.
  EXPECT_EQ(flat(msgs), (std::vector<P>{{"system", "You are terse"},
                                        {"assistant", "earlier {q}"},
                                        {"user", ""},
                                        {"user", ""},
                                        {"user", "hi"}}));
}

TEST(ChatPromptTemplate, PartialsAndPlaceholders) {
  ChatPromptTemplateBuilder b;
  b.system("{who}");
  b.placeholder("h");
  b.partial("who", "partial");
  // A content that is not a string, like the 5 here, is rendered as empty text.
  b.partial("h", json::parse(R"([{"role":"tool","content":"t"},{"role":"system","content":5}])").value());
  ChatPromptTemplate t = b.build();
  using P = std::pair<std::string, std::string>;
  // A partial can supply a placeholder's list; a render variable replaces a partial.
  EXPECT_EQ(flat(t.render({})), (std::vector<P>{{"system", "partial"}, {"tool", "t"}, {"system", ""}}));
  // The empty list replaces the partial's list instead of adding to it, so the placeholder yields
  // no messages.
  EXPECT_EQ(flat(t.render(vars(R"({"who":"call","h":[]})"))), (std::vector<P>{{"system", "call"}}));
  // A value that is not a list also hides the partial: the placeholder yields nothing and does not
  // fall back to the bound list.
  for (const char* absent : {R"({"h":null})", R"({"h":"text"})", R"({"h":{"role":"tool"}})"}) {
    EXPECT_EQ(flat(t.render(vars(absent))), (std::vector<P>{{"system", "partial"}})) << absent;
  }
  // build() empties the builder.
  EXPECT_TRUE(b.build().messages.empty());
  // The built template keeps its own two entries after the builder has been emptied.
  EXPECT_EQ(t.messages.size(), 2u);
}

}  // namespace
}  // namespace kelvo::instruction
