// Turning backend messages into events, usage and trace events; the event JSON; the mock
// backend's messages and sessions; receiving from the event channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/run_task.hpp"
#include "agent_sdk_core/event.hpp"
#include "agent_sdk_core/mock.hpp"
#include "runtime/locked_receiver.hpp"

namespace kelvo::agent_sdk {
namespace {

using kelvo::testing::run;

// Holds both ends of one broadcast channel, so a test can hand out the sender and afterwards read
// back what was sent.
struct Channel {
  EventSender sender;
  runtime::broadcast::Receiver<AgentSdkEvent> receiver;
  static Channel make(std::size_t capacity = 512) {
    auto c = runtime::broadcast::channel<AgentSdkEvent>(capacity).value();
    return {std::move(c.first), std::move(c.second)};
  }
  // Reads without waiting and returns the events as JSON text in the order received. Any failed
  // receive ends the loop, not just an empty channel, and events already read do not come back on
  // a second call.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto e = receiver.try_recv();
      if (!e) return out;
      out.push_back(json::dump(e->to_json()));
    }
  }
};

// Gathers the places publish_message_events writes to: the channel, the trace bus and the usage
// meter. The bus callback holds a pointer to this object, so a Publisher has to stay where it was
// constructed for as long as its bus is in use.
struct Publisher {
  Channel channel = Channel::make();
  EventBus bus;
  agent::UsageMeter usage;
  std::vector<Event> traced;
  Publisher() {
    bus.subscribe([this](const Event& e) { traced.push_back(e); });
  }
  // Both parsing steps are unwrapped on the spot, so the text must be a well-formed message. An
  // empty return therefore means that the message was not a result, which is how the tests below
  // tell the two apart.
  std::optional<ResultSummary> publish(const char* message_json) {
    auto m = read_message(json::parse(message_json).value()).value();
    return publish_message_events(std::move(m), "lbl", channel.sender, bus, usage);
  }
};

TEST(PublishMessageEvents, SystemAndAssistantMessages) {
  Publisher p;
  EXPECT_FALSE(p.publish(R"({"type": "system", "subtype": "init", "model": "m"})"));
  EXPECT_FALSE(p.publish(R"({"type": "assistant", "blocks": [{"kind": "text", "text": "a"},
      {"kind": "tool_use", "id": "t", "name": "Read", "input": {"p": 1}},
      {"kind": "tool_result", "tool_use_id": "t", "content": "big", "is_error": false},
      {"kind": "thinking", "text": "b"}]})"));
  EXPECT_FALSE(p.publish(R"({"type": "assistant", "blocks": []})"));
  EXPECT_FALSE(p.publish(R"({"type": "user"})"));
  // Events follow the order of the blocks, one for each. The empty assistant message and the user
  // message add nothing, and neither the model of the system message nor the content of the tool
  // result ("big") is carried into the event JSON.
  EXPECT_EQ(p.channel.drain(), (std::vector<std::string>{
                                   R"({"kind":"system_init","mcp_servers":[],"tools":[]})",
                                   R"({"kind":"assistant_text_delta","text":"a"})",
                                   R"({"input":{"p":1},"kind":"tool_use","name":"Read","tool_use_id":"t"})",
                                   R"({"is_error":false,"kind":"tool_result","tool_use_id":"t"})",
                                   R"({"kind":"thinking_delta","text":"b"})",
                               }));
  EXPECT_EQ(p.usage.total_cost_micro_usd(), 0u);
  EXPECT_EQ(p.usage.tokens_total(), 0u);
  EXPECT_TRUE(p.traced.empty());
}

TEST(PublishMessageEvents, ResultMessages) {
  struct Case {
    const char* message;
    std::vector<std::string> events;
    std::uint64_t micro_usd;
    std::uint32_t tokens;
  };
  // The finish reason follows is_error and not the subtype: "success" with is_error true finishes
  // as "error", while "error_max_turns" without the flag finishes as "completed". Tokens are input
  // plus output, 10 + 5 = 15, and 0.25 dollars becomes 250000 micro-dollars. A cost of -1 still
  // appears in the usage event but adds 0 to the meter.
  const std::vector<Case> cases = {
      {R"({"type": "result", "subtype": "success", "is_error": true, "usage": {"input_tokens": 10, "output_tokens": 5}})",
       {R"({"input_tokens":10,"kind":"usage","output_tokens":5})", R"({"kind":"run_finished","reason":"error"})"}, 0, 15},
      {R"({"type": "result", "subtype": "error_max_turns", "cost_usd": 0.25, "session_id": "s", "result": "r"})",
       {R"({"cost_usd":0.25,"input_tokens":0,"kind":"usage","output_tokens":0})",
        R"({"kind":"run_finished","reason":"completed","result_text":"r","session_id":"s"})"},
       250000, 0},
      {R"({"type": "result", "cost_usd": -1})",
       {R"({"cost_usd":-1.0,"input_tokens":0,"kind":"usage","output_tokens":0})", R"({"kind":"run_finished","reason":"completed"})"},
       0, 0},
  };
  for (const auto& c : cases) {
    // A new Publisher for each case starts the meter, the trace list and the channel from empty,
    // so the expected numbers are per message and not running sums.
    Publisher p;
    auto summary = p.publish(c.message);
    ASSERT_TRUE(summary) << c.message;
    EXPECT_EQ(p.channel.drain(), c.events) << c.message;
    EXPECT_EQ(p.usage.total_cost_micro_usd(), c.micro_usd) << c.message;
    EXPECT_EQ(p.usage.tokens_total(), c.tokens) << c.message;
    // Must stop the test on failure, because the next lines index both entries. The turn is traced
    // before the iteration.
    ASSERT_EQ(p.traced.size(), 2u);
    EXPECT_EQ(event_kind_name(p.traced[0].kind), "agent_turn");
    EXPECT_EQ(event_kind_name(p.traced[1].kind), "harness_iteration");
  }
  Publisher p;
  (void)p.publish(R"({"type": "result", "subtype": "ok", "num_turns": 3, "duration_ms": 42,
                      "usage": {"input_tokens": 4294967297, "output_tokens": 2, "cache_read_input_tokens": 9}})");
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1. The label passed to publish ends
  // up as the id in both trace events, num_turns becomes the iteration number and the subtype
  // becomes the outcome, while the turn's finish reason stays unset.
  const auto& turn = std::get<kelvo::events::AgentTurn>(p.traced[0].kind);
  EXPECT_EQ(turn.agent_id, "lbl");
  EXPECT_EQ(turn.input_tokens, 1u) << "truncated to 32 bits";
  EXPECT_EQ(turn.cached_tokens, 9u);
  EXPECT_EQ(turn.elapsed_ms, 42u);
  EXPECT_FALSE(turn.finish_reason);
  const auto& iteration = std::get<kelvo::events::HarnessIteration>(p.traced[1].kind);
  EXPECT_EQ(iteration.harness_id, "lbl");
  EXPECT_EQ(iteration.iteration, 3u);
  EXPECT_EQ(iteration.outcome, "ok");
  EXPECT_EQ(iteration.budget_remaining_tokens, 0u);
}

TEST(MicroUsd, Conversion) {
  // Fractions of a micro-dollar are dropped, not rounded: 1e-7 dollars is 0.1 and gives 0, and
  // 2.0000005 gives 2000000. Negative amounts and NaN give 0, and 1e300 is held at the largest
  // value. The last three need handling of their own, since casting such a double straight to an
  // unsigned integer is undefined behaviour in C++.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {0.25, 250000}, {1e-7, 0}, {-3, 0}, {std::nan(""), 0}, {2.0000005, 2000000}, {1e300, UINT64_MAX}};
  for (auto [usd, micros] : cases) EXPECT_EQ(micro_usd(usd), micros) << usd;
}

TEST(EventJson, OptionalFieldsAreLeftOut) {
  // A cost that is present but NaN is written as null, as JSON has no NaN, whereas a missing cost
  // drops the key altogether, as in the first result case above. Keys come out in alphabetical
  // order whatever the order of the fields.
  const std::vector<std::pair<AgentSdkEvent, std::string>> cases = {
      {{events::RunStarted{"agent-run-1", std::nullopt, std::nullopt}}, R"({"kind":"run_started","run_id":"agent-run-1"})"},
      {{events::RunStarted{"r", "m", "s"}}, R"({"kind":"run_started","model":"m","run_id":"r","session_id":"s"})"},
      {{events::Usage{1, 2, std::numeric_limits<double>::quiet_NaN()}},
       R"({"cost_usd":null,"input_tokens":1,"kind":"usage","output_tokens":2})"},
      {{events::RunFinished{AgentSdkFinishReason::BudgetExhausted, std::nullopt, std::nullopt}},
       R"({"kind":"run_finished","reason":"budget_exhausted"})"},
      {{events::RunFinished{AgentSdkFinishReason::MaxTurns, std::nullopt, std::nullopt}},
       R"({"kind":"run_finished","reason":"max_turns"})"},
      {{events::RunFinished{AgentSdkFinishReason::Interrupted, std::nullopt, std::nullopt}},
       R"({"kind":"run_finished","reason":"interrupted"})"},
      {{events::Note{"hello"}}, R"({"kind":"note","message":"hello"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json::dump(event.to_json()), text);
}

// Flattens a message queue into short lines that can be compared as a whole. Missing optional
// fields of a system message show as "-", so that an absent value stays visible in the expected
// text.
std::vector<std::string> kinds_and_texts(std::deque<StreamItem> items) {
  std::vector<std::string> out;
  for (auto& item : items) {
    const auto& m = item.value();
    if (const auto* s = std::get_if<SystemMessage>(&m)) {
      std::string line = "system " + s->subtype.value_or("-") + " " + s->session_id.value_or("-") + " " +
                         s->model.value_or("-");
      for (const auto& t : s->tools) line += " t:" + t;
      for (const auto& n : s->mcp_servers) line += " m:" + n;
      out.push_back(line);
    } else if (const auto* a = std::get_if<AssistantMessage>(&m)) {
      for (const auto& b : a->blocks) {
        // The three checks exclude each other, and a block of some other kind adds no line at all.
        if (const auto* t = std::get_if<TextBlock>(&b)) out.push_back("text " + t->text);
        if (const auto* u = std::get_if<ToolUseBlock>(&b)) out.push_back("use " + u->id + " " + u->name + " " + json::dump(u->input));
        if (const auto* r = std::get_if<ToolResultBlock>(&b))
          out.push_back("result " + r->tool_use_id + " " + json::dump(r->content) + (r->is_error ? " error" : ""));
      }
    } else {
      // std::get throws if the message is none of the three kinds handled here, so an unexpected
      // one fails the test instead of being skipped.
      const auto& r = std::get<ResultSummary>(m);
      out.push_back("done " + json::dump(r.to_json()));
    }
  }
  return out;
}

TEST(MockBackend, MessagesForAPrompt) {
  AgentSdkOptions o;
  o.allowed_tools = {"B", "A"};
  o.mcp_servers.emplace("z", McpInProcess{"z"});
  o.mcp_servers.emplace("a", McpInProcess{"a"});
  o.model = "m";
  const std::string done =
      R"(done {"cost_usd":0.0,"duration_ms":0,"is_error":false,"num_turns":1,"result":"[mock] hi","session_id":"mock-session","subtype":"success","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":1,"output_tokens":1}})";
  // Tools keep the order they were given, B before A, while the servers are listed by name, a
  // before z, although z was added first.
  EXPECT_EQ(kinds_and_texts(mock_messages("hi", {}, o)),
            (std::vector<std::string>{"system init mock-session m t:B t:A m:a m:z", "text [mock] hi", done}));
  auto with_tool = kinds_and_texts(mock_messages("hi", MockSettings{"fixed", "Search"}, AgentSdkOptions{}));
  // The last line is the result summary, left out here and examined separately below.
  EXPECT_EQ(std::vector<std::string>(with_tool.begin(), with_tool.end() - 1),
            (std::vector<std::string>{"system init mock-session -", "text fixed", "use mock-tool-1 Search {}",
                                      "result mock-tool-1 \"ok\""}));
  EXPECT_EQ(with_tool.back().find("hi"), std::string::npos) << "a set reply hides the prompt";
  EXPECT_EQ(kinds_and_texts(mock_messages("", {}, AgentSdkOptions{}))[1], "text [mock] ");
}

// Runs a stream to its end and keeps the text of the assistant messages. The first block must be a
// TextBlock, otherwise std::get throws. The stream is taken by reference and has to outlive the
// task; the callers below pass a temporary, which lives until the end of the full expression in
// which run finishes the task.
Task<std::vector<std::string>> collect(AgentSdkMessageStream& s) {
  std::vector<std::string> out;
  for (;;) {
    auto item = co_await s.next();
    if (!item) co_return out;
    const auto& m = item->value();
    if (const auto* a = std::get_if<AssistantMessage>(&m)) out.push_back(std::get<TextBlock>(a->blocks[0]).text);
  }
}

TEST(MockBackend, SessionsEchoTheLastPromptSent) {
  MockAgentSdkBackend backend;
  EXPECT_EQ(backend.name(), "mock");
  EXPECT_TRUE(run(backend.is_ready()));
  SessionSpec with_initial;
  with_initial.initial_prompt = "first";
  auto a = run(backend.open_session(std::move(with_initial))).value();
  auto b = run(backend.open_session(SessionSpec{})).value();
  EXPECT_EQ(a->session_id().rfind("agent-sess-", 0), 0u);
  EXPECT_NE(a->session_id(), b->session_id());

  // Nothing was ever sent to b, so it echoes an empty prompt after the prefix. Reading b before a
  // also shows that a's initial prompt does not leak into another session.
  EXPECT_EQ(run(collect(*run(b->stream()).value())), (std::vector<std::string>{"[mock] "}));
  EXPECT_EQ(run(collect(*run(a->stream()).value())), (std::vector<std::string>{"[mock] first"}));
  // A sent prompt replaces the earlier one and is not queued behind it, so "first" no longer
  // appears in the answers that follow.
  ASSERT_TRUE(run(a->send("second")));
  EXPECT_TRUE(run(a->set_model("other")) && run(a->set_mode("plan")) && run(a->interrupt()) && run(a->close()));
  // Twice without a send in between: the same answer; a closed mock session keeps answering.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(collect(*run(a->stream()).value())), (std::vector<std::string>{"[mock] second"}));
}

TEST(EventChannel, ALaggingReaderSkipsToTheOldestKeptAndAClosedOneAnswersNothing) {
  auto c = runtime::broadcast::channel<AgentSdkEvent>(512).value();
  runtime::LockedReceiver<AgentSdkEvent> stream(std::move(c.second));
  // With 512 slots and 1112 notes, the first 1112 - 512 = 600 are overwritten, which makes note
  // "600" the oldest one left.
  for (int i = 0; i < 1112; ++i) c.first.send(AgentSdkEvent{events::Note{std::to_string(i)}});
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<events::Note>(first->kind).message, "600");
  { auto sender = std::move(c.first); }
  // The sender was moved into the block above and destroyed there, which closes the channel. The
  // loop can therefore end after the buffered notes 601 to 1111, 511 of them, instead of waiting
  // for more.
  int rest = 0;
  while (run(stream.next())) ++rest;
  EXPECT_EQ(rest, 511);
  EXPECT_FALSE(run(stream.next()));
}

}  // namespace
}  // namespace kelvo::agent_sdk
