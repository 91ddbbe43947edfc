/*
 * Fixes the exact JSON text of events, including key order, since the comparisons are on whole
 * strings. bare() wraps a payload in an envelope with a fixed timestamp and nothing else set. One
 * test runs payload kinds through it, another fills in the optional envelope fields step by step,
 * and the last checks string escaping.
 */
#include "core/event.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// The fixed timestamp makes the output predictable. Identifiers and tags stay unset, so tests add
// just the ones they need.
Event bare(EventKind kind) {
  Event e;
  e.timestamp_ms = 1700000000123;
  e.kind = std::move(kind);
  return e;
}

TEST(EventJson, EachKindInItsFieldOrder) {
  struct Case {
    EventKind kind;
    std::string name;
    std::string event;  // the "event" member
  };
  // Optional payload members are written as null when absent, as the paired strategy_resolved and
  // agent_turn rows show. The large values check for unsigned and 64-bit output: 4294967296 + 5
  // must appear as 4294967301, not as 5.
  const Case cases[] = {
      {events::StrategyResolved{"memory", std::nullopt, 5, 7}, "strategy_resolved",
       R"({"kind":"strategy_resolved","strategy":"memory","agent_id":null,"elapsed_ms":5,"tokens_used":7})"},
      {events::StrategyResolved{"memory", "a1", 5, 7}, "strategy_resolved",
       R"({"kind":"strategy_resolved","strategy":"memory","agent_id":"a1","elapsed_ms":5,"tokens_used":7})"},
      {events::ToolInvoked{"search", UINT64_MAX, 12, true}, "tool_invoked",
       R"({"kind":"tool_invoked","tool_id":"search","args_hash":18446744073709551615,"elapsed_ms":12,"ok":true})"},
      {events::ToolCallStreamed{"a1", "search", 42, UINT32_MAX}, "tool_call_streamed",
       R"({"kind":"tool_call_streamed","agent_id":"a1","tool_name":"search","arguments_hash":42,"iteration":4294967295})"},
      {events::AgentTurn{"a1", 1, 2, 3, 4, FinishReason::ToolCalls, 9}, "agent_turn",
       R"({"kind":"agent_turn","agent_id":"a1","input_tokens":1,"output_tokens":2,"reasoning_tokens":3,)"
       R"("cached_tokens":4,"finish_reason":"tool_calls","elapsed_ms":9})"},
      {events::AgentTurn{"a1", 1, 2, 0, 0, std::nullopt, 9}, "agent_turn",
       R"({"kind":"agent_turn","agent_id":"a1","input_tokens":1,"output_tokens":2,"reasoning_tokens":0,)"
       R"("cached_tokens":0,"finish_reason":null,"elapsed_ms":9})"},
      {events::WorkflowStep{"wf-1", "s1", "task", 3, false}, "workflow_step",
       R"({"kind":"workflow_step","workflow_id":"wf-1","step_id":"s1","step_kind":"task","elapsed_ms":3,"ok":false})"},
      {events::HarnessIteration{"h1", 4294967296ull + 5, "continue", 100}, "harness_iteration",
       R"({"kind":"harness_iteration","harness_id":"h1","iteration":4294967301,"outcome":"continue",)"
       R"("budget_remaining_tokens":100})"},
      {events::Backpressure{"/python", 1, 2}, "backpressure",
       R"({"kind":"backpressure","actor_path":"/python","queued":1,"dropped":2})"},
  };
  // The same name must come from event_kind_name and appear as "kind" inside the JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_kind_name(c.kind), c.name);
    EXPECT_EQ(to_json_text(bare(c.kind)),
              R"({"timestamp_ms":1700000000123,"correlation_id":null,"event":)" + c.event + "}");
  }
}

TEST(EventJson, EnvelopeWritesOptionalKeysOnlyWhenPresent) {
  const EventKind kind = events::Backpressure{"/a", 0, 0};
  // Ends with two braces: the first closes the event, the second the envelope, so it can be
  // appended to any envelope prefix below.
  const std::string payload = R"("event":{"kind":"backpressure","actor_path":"/a","queued":0,"dropped":0}})";

  Event with_run = bare(kind);
  with_run.run_id = "run-1";
  EXPECT_EQ(to_json_text(with_run),
            R"({"timestamp_ms":1700000000123,"correlation_id":null,"run_id":"run-1",)" + payload);

  Event full = bare(kind);
  // A negative value shows that the timestamp is signed.
  full.timestamp_ms = -5;
  full.correlation_id = "c";
  full.run_id = "run-2";
  full.parent_run_id = "run-1";
  // With everything set, the order is timestamp, correlation, run, parent, tags, event. In the
  // other cases the empty tags list is left out, not written as [].
  full.tags = {"x", "y"};
  EXPECT_EQ(to_json_text(full),
            R"({"timestamp_ms":-5,"correlation_id":"c","run_id":"run-2","parent_run_id":"run-1","tags":["x","y"],)" +
                payload);

  // A parent without a run is still written: the envelope mirrors the record as it is.
  Event parent_only = bare(kind);
  parent_only.parent_run_id = "run-1";
  EXPECT_EQ(to_json_text(parent_only),
            R"({"timestamp_ms":1700000000123,"correlation_id":null,"parent_run_id":"run-1",)" + payload);
}

TEST(EventJson, StringsAreEscaped) {
  const Event e = bare(events::ToolInvoked{"a\"b\\c\n\u00e9", 0, 0, true});
  EXPECT_EQ(to_json(e)["event"]["tool_id"], "a\"b\\c\n\u00e9");
  // The raw literal holds real backslashes, so it matches the escaped text. It stops before the
  // accented letter and so does not fix how that is written.
  EXPECT_NE(to_json_text(e).find(R"("tool_id":"a\"b\\c\n)"), std::string::npos) << to_json_text(e);
}

}  // namespace
}  // namespace kelvo
