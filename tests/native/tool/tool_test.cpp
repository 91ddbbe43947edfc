/*
 * Tests tools from their JSON forms through invocation to the strategies that offer them for a
 * user's text. Tools are wrapped as callables, and the helpers run each call or selection to
 * completion, so a test body sees a plain result. Strategies hand out references whose handles are
 * such callables, so the tests can invoke what was selected and tell a working tool from one that
 * is only described. Results are compared as dumped JSON text, which makes key order part of what
 * is checked.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "tool/handoff_tool.hpp"
#include "tool/tool.hpp"
#include "tool/tool_return.hpp"
#include "tool/tool_strategy.hpp"

namespace kelvo::tool {
namespace {

using testing::run;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The callable, input and context are coroutine parameters rather than captures, so the coroutine
// frame owns them until the call has finished. The inner Result is the task's value: a tool that
// refuses comes back as an error to inspect, while run() throws only if the task itself yields
// nothing.
Result<json::Value> call(callable::CallablePtr c, json::Value input, callable::CallContext ctx = {}) {
  return run([](callable::CallablePtr c, json::Value input, callable::CallContext ctx) -> Task<Result<json::Value>> {
    co_return co_await c->call(std::move(input), std::move(ctx));
  }(std::move(c), std::move(input), std::move(ctx)));
}

// The context is a local, which is enough because run() returns only after the selection has
// ended. The budget is the caller's own object, so a test can compare it afterwards.
Result<std::vector<strategy::ToolRef>> select(strategy::ToolStrategy& strategy, std::string user, TokenBudget& budget) {
  AgentContext context;
  context.user = std::move(user);
  return run(strategy.select(context, budget));
}

// Id, name and description all derive from the name, so "b" gives "id-b", "b" and "does b". Equal
// names therefore give equal descriptors, which the tests rely on when comparing them.
ToolDescriptor make_descriptor(std::string name) { return ToolDescriptor{"id-" + name, name, "does " + name, ToolSchema::empty_object().value}; }

// A tool that answers with what it was invoked with.
class EchoTool final : public Tool {
 public:
  explicit EchoTool(std::string name) : descriptor_(make_descriptor(std::move(name))) {}
  const ToolDescriptor& descriptor() const override { return descriptor_; }
  // Echoing the call id and trace next to the arguments makes visible what the callable wrapper
  // put into the tool's context.
  Task<Result<json::Value>> invoke(json::Value args, ToolContext ctx) override {
    json::Value out = json::Value::object();
    out["args"] = std::move(args);
    out["tool_call_id"] = ctx.tool_call_id;
    out["trace"] = ctx.trace;
    co_return out;
  }

 private:
  ToolDescriptor descriptor_;
};

// ---- values and their JSON forms ------------------------------------------------------

TEST(ToolValues, JsonFormsAreExternallyTaggedWithByteOrderedFields) {
  // The kind is held as a view, and some cases take it from a temporary, so kind() has to return
  // text that outlives the object it is called on.
  struct Case {
    std::string_view kind;
    json::Value actual;
    std::string expected;
  };
  const auto handoff = ToolControl::handoff("billing");
  // The update's pairs keep the order given, "b" before "a", because they are written as an array.
  // Keys inside an object are sorted, so {"z":1,"a":2} is dumped as {"a":2,"z":1}.
  const auto update = ToolControl::update({{"b", parse(R"({"z":1,"a":2})")}, {"a", 1}});
  const auto done = ToolControl::done(parse("[1,2]"));
  const Case cases[] = {
      {handoff.kind(), handoff.to_json(), R"({"Handoff":{"payload":null,"target":"billing"}})"},
      {update.kind(), update.to_json(), R"({"Update":[["b",{"a":2,"z":1}],["a",1]]})"},
      {done.kind(), done.to_json(), R"({"Done":[1,2]})"},
      {ToolReturn::content("hi").kind(), ToolReturn::content("hi").to_json(), R"({"Content":"hi"})"},
      {ToolReturn::content_and_artifact(1, 2).kind(), ToolReturn::content_and_artifact(1, 2).to_json(),
       R"({"ContentAndArtifact":{"artifact":2,"content":1}})"},
      {ToolReturn::command(handoff).kind(), ToolReturn::command(ToolControl::handoff("x", parse(R"({"k":true})"))).to_json(),
       R"({"Command":{"Handoff":{"payload":{"k":true},"target":"x"}}})"},
  };
  // Matched to the cases by position, so a case added above needs its kind at the same place here.
  const std::string_view kinds[] = {"handoff", "update", "done", "content", "content_and_artifact", "command"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].kind, kinds[i]);
    EXPECT_EQ(json::dump(cases[i].actual), cases[i].expected);
  }
  EXPECT_EQ(json::dump(ToolSchema::empty_object().value), R"({"properties":{},"type":"object"})");
}

// ---- handoff tool ---------------------------------------------------------------------

TEST(HandoffTool, DescriptorNamesTheTarget) {
  const auto d = HandoffTool::descriptor("billing");
  EXPECT_EQ(d.id, "handoff_billing");
  EXPECT_EQ(d.name, "handoff_to_billing");
  EXPECT_EQ(d.description, "Hand off control to the billing agent.");
  EXPECT_EQ(json::dump(d.schema), R"({"properties":{"payload":{},"target":{"type":"string"}},"type":"object"})");
  HandoffTool tool("billing");
  EXPECT_EQ(tool.default_target(), "billing");
  EXPECT_EQ(tool.descriptor(), d);
}

// The configured target is a default: a string "target" in the arguments overrides it, while null
// arguments or a target of another type, such as 7, fall back to "billing". A missing payload
// becomes null. The tool only returns the command as its value.
TEST(HandoffTool, InvokingYieldsAHandoffCommand) {
  struct Case {
    json::Value args;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, R"({"Command":{"Handoff":{"payload":null,"target":"billing"}}})"},
      {parse(R"({"payload":{"amount":3}})"), R"({"Command":{"Handoff":{"payload":{"amount":3},"target":"billing"}}})"},
      {parse(R"({"target":"support","payload":"p"})"), R"({"Command":{"Handoff":{"payload":"p","target":"support"}}})"},
      {parse(R"({"target":7})"), R"({"Command":{"Handoff":{"payload":null,"target":"billing"}}})"},
  };
  auto c = as_callable(std::make_shared<HandoffTool>("billing"));
  EXPECT_EQ(c->label(), "handoff_to_billing");
  for (const auto& tc : cases) {
    auto result = call(c, tc.args);
    ASSERT_TRUE(result);
    EXPECT_EQ(json::dump(*result), tc.expected);
  }
}

// ---- tools as callables ---------------------------------------------------------------

TEST(ToolCallable, InvokesWithTheInputAndTheContextAndAnEmptyCallId) {
  // A plain call context offers a trace but no tool call id, so the wrapper passes the trace on
  // and leaves the id empty.
  auto c = as_callable(std::make_shared<EchoTool>("echo"));
  EXPECT_EQ(c->label(), "echo");
  callable::CallContext ctx;
  ctx.trace = {"t1"};
  auto result = call(c, parse(R"({"q":1})"), ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(json::dump(*result), R"({"args":{"q":1},"tool_call_id":"","trace":["t1"]})");
}

// The name contains quotes itself, so the message must escape them: get "x" is shown as "get
// \"x\"". Building the callable succeeds, and the refusal comes only when it is called.
TEST(DescriptorOnlyTool, RefusesToRunNamingTheToolQuoted) {
  auto c = as_callable(std::make_shared<DescriptorOnlyTool>(make_descriptor("get \"x\"")));
  auto result = call(c, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Tool);
  EXPECT_EQ(result.error().display(),
            "tool invocation failed: tool \"get \\\"x\\\"\" was registered as a descriptor-only strategy entry; attach an "
            "executable via guest.register_tool_factory to invoke it");
}

// ---- strategies -----------------------------------------------------------------------

TEST(StaticToolStrategy, OffersEveryToolInOrder) {
  // The names are given in reverse alphabetical order, so a strategy that sorted its tools would
  // fail here.
  StaticToolStrategy strategy({std::make_shared<EchoTool>("b"), std::make_shared<EchoTool>("a")});
  TokenBudget budget(10);
  auto refs = select(strategy, "anything", budget);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].id, "id-b");
  EXPECT_EQ((*refs)[0].name, "b");
  EXPECT_EQ((*refs)[0].handle->label(), "b");
  EXPECT_EQ((*refs)[1].name, "a");
  // The handle runs the real tool, which echoes the 5 back, unlike the handles of the keyword
  // strategy.
  auto echoed = call((*refs)[1].handle, 5);
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["args"], 5);
  // Offering the tools charges nothing to the budget.
  EXPECT_EQ(budget, TokenBudget(10));

  // Having no tools is a success with an empty list, not an error.
  StaticToolStrategy none({});
  auto empty = select(none, "x", budget);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// One matching keyword is enough, and it may sit inside a word: "Search" matches "research this".
// An empty keyword is a substring of every text, even an empty one, whereas an entry without
// keywords never matches.
TEST(KeywordToolStrategy, MatchesLowerCasedSubstrings) {
  struct Case {
    std::vector<std::string> keywords;
    std::string user;
    bool selected;
  };
  const Case cases[] = {
      {{"Search"}, "research this", true},
      {{"Weather"}, "WHAT IS THE WEATHER", true},
      {{"cat"}, "concatenate", true},
      {{""}, "anything at all", true},
      {{""}, "", true},
      {{}, "anything at all", false},
      {{"dog"}, "", false},
      {{"dog", "CAT"}, "a Cat", true},
      // Full lower-casing: a final capital sigma becomes a final small sigma on both sides.
      {{"ΟΔΟΣ"}, "στην οδο\u03c2", true},
      {{"ΟΔΟΣ"}, "στην οδο\u03c3", false},
      // U+0130 lower-cases to "i" followed by a combining dot above.
      {{"İZMİR"}, "to i\u0307zmi\u0307r", true},
  };
  for (const auto& c : cases) {
    KeywordToolStrategy strategy({KeywordEntry{make_descriptor("t"), c.keywords}});
    // A budget of zero does not keep a matching entry from being selected.
    TokenBudget budget(0);
    auto refs = select(strategy, c.user, budget);
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->size(), c.selected ? 1u : 0u) << "user text: " << c.user;
  }
}

// The first entry matches on both "rain" and "sun" but is listed once. The third has the same name
// and is still listed, so repeats are avoided per entry, not per name.
TEST(KeywordToolStrategy, ListsEachEntryOnceInEntryOrderAsDescriptorOnlyTools) {
  KeywordToolStrategy strategy({
      KeywordEntry{make_descriptor("weather"), {"rain", "sun"}},
      KeywordEntry{make_descriptor("never"), {"snow"}},
      KeywordEntry{make_descriptor("weather"), {"SUN"}},
      KeywordEntry{make_descriptor("search"), {""}},
  });
  TokenBudget budget(100);
  auto refs = select(strategy, "Rain and sun", budget);
  ASSERT_TRUE(refs);
  std::vector<std::string> names;
  for (const auto& ref : *refs) names.push_back(ref.name);
  EXPECT_EQ(names, (std::vector<std::string>{"weather", "weather", "search"}));
  EXPECT_EQ((*refs)[0].id, "id-weather");
  EXPECT_EQ((*refs)[0].handle->label(), "weather");
  EXPECT_EQ(budget, TokenBudget(100));

  // Position 2 here is the strategy's entry 3, because "never" did not match and was left out. The
  // check uses message(), which lacks the "tool invocation failed: " prefix that display() adds.
  auto invoked = call((*refs)[2].handle, parse(R"({"q":"x"})"));
  ASSERT_FALSE(invoked);
  EXPECT_EQ(invoked.error().message(),
            "tool \"search\" was registered as a descriptor-only strategy entry; attach an executable via "
            "guest.register_tool_factory to invoke it");
  // The strategy's own entries are untouched by what selection hands out.
  EXPECT_EQ(strategy.entries()[3].descriptor, make_descriptor("search"));
}

}  // namespace
}  // namespace kelvo::tool
