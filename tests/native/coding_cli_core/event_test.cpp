/*
 * Pins down the JSON text form of CLI events and session records, and how an event stream behaves
 * when its reader falls behind, starts late or outlives the sender. The JSON tests build values by
 * hand and compare the output, mostly as exact text, so key order and the difference between a
 * null and a missing key both count. The stream tests send everything from the test thread before
 * reading, which makes it predictable which events a small buffer still holds.
 */
#include "coding_cli_core/event.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "coding_cli_core/event_stream.hpp"
#include "../support/run_task.hpp"

namespace kelvo::coding_cli {
namespace {

using namespace std::chrono;

// Unset fields follow two rules. Fields such as model, session_id, error and cost_usd are written
// as null, while a tool's description, a server's status and a note's empty fields are left out.
// Known vendors are written as a plain string and others as an object, {"other":"mytool"}.
TEST(EventJson, EveryKindWritesItsFieldsWithTheNullAndAbsentRules) {
  // JSON has no NaN, so a cost that is not a number has to come out as null, just like an unset
  // one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<CliEvent, const char*> cases[] = {
      {events::RunStarted{"r1", VendorKind::Claude, std::nullopt, std::nullopt},
       R"({"kind":"run_started","model":null,"run_id":"r1","session_id":null,"vendor":"claude"})"},
      {events::RunStarted{"r1", VendorKind::other("mytool"), "m", "s"},
       R"({"kind":"run_started","model":"m","run_id":"r1","session_id":"s","vendor":{"other":"mytool"}})"},
      {events::SystemInit{{{"Read", std::nullopt}, {"Bash", "runs"}}, {{"fs", std::nullopt}, {"gh", "ok"}}, {"p"}},
       R"({"kind":"system_init","mcp_servers":[{"name":"fs"},{"name":"gh","status":"ok"}],"plugins":["p"],"tools":[{"name":"Read"},{"description":"runs","name":"Bash"}]})"},
      {events::AssistantTextDelta{"hi"}, R"({"kind":"assistant_text_delta","text":"hi"})"},
      {events::ToolCallStarted{"t1", "Read", json::Value{{"p", 1}}},
       R"({"input":{"p":1},"kind":"tool_call_started","name":"Read","tool_call_id":"t1"})"},
      {events::ToolCallFinished{"t1", std::nullopt, std::nullopt},
       R"({"error":null,"kind":"tool_call_finished","output":null,"tool_call_id":"t1"})"},
      {events::ToolCallFinished{"t1", json::Value("x"), "bad"},
       R"({"error":"bad","kind":"tool_call_finished","output":"x","tool_call_id":"t1"})"},
      {events::ApiRetry{2, 500, "overloaded"}, R"({"attempt":2,"delay_ms":500,"kind":"api_retry","reason":"overloaded"})"},
      {events::Usage{10, 5, nan}, R"({"cost_usd":null,"input_tokens":10,"kind":"usage","output_tokens":5})"},
      {events::Usage{10, 5, std::nullopt}, R"({"cost_usd":null,"input_tokens":10,"kind":"usage","output_tokens":5})"},
      {events::Usage{1, 2, 0.25}, R"({"cost_usd":0.25,"input_tokens":1,"kind":"usage","output_tokens":2})"},
      {events::RunFinished{CliFinishReason::BudgetExhausted, std::nullopt},
       R"({"kind":"run_finished","reason":"budget_exhausted","result_text":null})"},
      {events::RawVendorEvent{VendorKind::other("mytool"), json::Value::array({1, 2})},
       R"({"kind":"raw_vendor_event","payload":[1,2],"vendor":{"other":"mytool"}})"},
      {events::Note{"hello", {}}, R"({"kind":"note","message":"hello"})"},
      {events::Note{"hello", {{"k", json::Value(1)}}}, R"({"fields":{"k":1},"kind":"note","message":"hello"})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, so one run shows all the kinds that
  // differ.
  for (const auto& [event, expected] : cases) EXPECT_EQ(json::dump(event_to_json(event)), expected);
}

TEST(RecordJson, AFreshRecordHasItsDefaultsAndNoStructuredOutput) {
  SessionRecord r = SessionRecord::make("cli-run-1", VendorKind::Codex);
  json::Value v = record_to_json(r);
  // Structured output is missing from the object until it is set, unlike exit_code and ended_at
  // below, which are present as null.
  EXPECT_FALSE(v.contains("structured_output"));
  EXPECT_EQ(v["final_text"], "");
  EXPECT_EQ(v["tool_calls"], json::Value::array());
  EXPECT_EQ(json::dump(v["usage"]), R"({"cost_usd":null,"input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(v["finish_reason"], "completed");
  EXPECT_TRUE(v["exit_code"].is_null());
  EXPECT_TRUE(v["ended_at"].is_null());
  EXPECT_TRUE(v["started_at"].is_string());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing the whole list catches an added key as well as a lost one. The extra parentheses are
  // needed because the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(keys, (std::vector<std::string>{"ended_at", "exit_code", "final_text", "finish_reason", "run_id",
                                            "started_at", "tool_calls", "usage", "vendor"}));
}

TEST(RecordJson, ToolCallsAndTimestampsInTheirTextForm) {
  SessionRecord r = SessionRecord::make("r", VendorKind::Claude);
  const Timestamp epoch{};
  // The fraction is written with as many groups of three digits as it needs: 1,500,000 ns gives
  // ".001500", 2,000,000 ns gives ".002", and the whole second used for the tool call gives none.
  r.started_at = epoch + seconds(1767225600) + nanoseconds(1'500'000);
  r.ended_at = epoch + seconds(1767225600) + nanoseconds(2'000'000);
  r.exit_code = -1;
  r.usage.cost_usd = std::numeric_limits<double>::infinity();
  // The input is a JSON null and the output is unset, yet both are written as null.
  r.tool_calls.push_back(ToolCallRecord{"t", "n", json::Value(nullptr), std::nullopt, "did not", epoch + seconds(1767225600),
                                        std::nullopt});
  json::Value v = record_to_json(r);
  EXPECT_EQ(v["started_at"], "2026-01-01T00:00:00.001500Z");
  EXPECT_EQ(v["ended_at"], "2026-01-01T00:00:00.002Z");
  EXPECT_EQ(v["exit_code"], -1);
  EXPECT_TRUE(v["usage"]["cost_usd"].is_null());
  EXPECT_EQ(json::dump(v["tool_calls"][0]),
            R"({"error":"did not","finished_at":null,"input":null,"name":"n","output":null,"started_at":"2026-01-01T00:00:00Z","tool_call_id":"t"})");
  r.structured_output = json::Value{{"a", 1}};
  EXPECT_EQ(record_to_json(r)["structured_output"], (json::Value{{"a", 1}}));
}

TEST(EventStream, ALaggingStreamSkipsToTheOldestKeptAndAClosedOneEnds) {
  // The buffer keeps four events, so after ten sends without a read only 6 to 9 are left. Both
  // streams then begin at 6, with no error for the six they missed.
  auto channel = runtime::broadcast::channel<CliEvent>(4).value();
  EventSender tx = std::move(channel.first);
  CliEventStream stream(tx.subscribe());
  CliEventStream late(tx.subscribe());
  for (int i = 0; i < 10; ++i) tx.send(events::AssistantTextDelta{std::to_string(i)});
  // Dereferences without a check, so it may only be given a received text delta, not the empty
  // result of an ended stream.
  auto text = [](const std::optional<CliEvent>& e) { return std::get<events::AssistantTextDelta>(*e).text; };
  EXPECT_EQ(text(testing::run(stream.recv())), "6");
  EXPECT_EQ(text(testing::run(stream.recv())), "7");
  { EventSender gone = std::move(tx); }
  // The block above destroys the only sender and so closes the channel. Events already buffered
  // are still delivered, after which each further read returns empty; the second stream, not read
  // until now, still gets its oldest event too.
  EXPECT_EQ(text(testing::run(stream.recv())), "8");
  EXPECT_EQ(text(testing::run(stream.recv())), "9");
  EXPECT_FALSE(testing::run(stream.recv()));
  EXPECT_FALSE(testing::run(stream.recv()));
  EXPECT_EQ(text(testing::run(late.recv())), "6");
}

// The buffer has room for both notes, so "before" is missing because the stream subscribed after
// it was sent, not because it was pushed out.
TEST(EventStream, AStreamSeesOnlyWhatWasSentAfterItWasMade) {
  auto channel = runtime::broadcast::channel<CliEvent>(8).value();
  EventSender tx = std::move(channel.first);
  tx.send(events::Note{"before", {}});
  CliEventStream stream(tx.subscribe());
  tx.send(events::Note{"after", {}});
  EXPECT_EQ(std::get<events::Note>(*testing::run(stream.recv())).message, "after");
}

}  // namespace
}  // namespace kelvo::coding_cli
