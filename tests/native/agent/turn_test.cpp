/*
 * Checks whole agent turns from the outside: what the model is asked, what memory keeps, which
 * events appear and how the token and iteration budgets shrink. The fixture holds fakes that a
 * test adjusts first; the first call to turn() builds the agent from them, attaches the event log
 * and blocks until the turn ends. Along the way memory, skills and tools resolve together, then
 * the instructions; packing follows, then model calls alternating with tool runs. A successful
 * turn ends with a memory store and an agent_turn event, and the failure tests check that both are
 * absent.
 */
#include "agent/turn.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/mock_inference.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "runtime/spawn.hpp"
#include "support.hpp"
#include "../support/meeting.hpp"

namespace kelvo::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Forwards to an inner client and counts the calls.
class CountingClient final : public InferenceClient {
 public:
  explicit CountingClient(std::shared_ptr<InferenceClient> inner) : inner_(std::move(inner)) {}
  std::atomic<int> calls{0};
  std::vector<std::string> request_ids;

  bool supports_streaming() const override { return inner_->supports_streaming(); }
  Task<Result<InferenceResponse>> complete(InferenceRequest request) override {
    calls.fetch_add(1);
    {
      std::lock_guard lock(m_);
      // Copied out before the request is moved into the inner client below.
      request_ids.push_back(request.request_id);
    }
    auto completing = inner_->complete(std::move(request));
    co_return co_await std::move(completing);
  }

 private:
  std::mutex m_;
  std::shared_ptr<InferenceClient> inner_;
};

// Holds the parts an agent is made of, with defaults that already give a successful turn. Tests
// change or replace them before the first turn(); swapping a pointer afterwards has no effect on
// the agent already built.
class TurnTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeInstructions> instructions = std::make_shared<FakeInstructions>("Be brief.", 3);
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<InferenceClient> inference = std::make_shared<MockInferenceClient>();
  AgentSpec spec = [] {
    AgentSpec s;
    s.id = "a1";
    s.model = "m1";
    return s;
  }();
  EventLog log;
  std::shared_ptr<PipelineAgent> agent;

  // Installs the client and also returns it with its concrete type, because the inference member
  // is typed as the interface and offers no requests() to inspect.
  std::shared_ptr<ScriptedInference> script(ScriptedInference::Answer answer) {
    auto client = std::make_shared<ScriptedInference>(std::move(answer));
    inference = client;
    return client;
  }

  // Overrides the token and iteration budgets and leaves the rest of the default context, such as
  // time and money, as it is.
  static callable::CallContext context_with(std::uint32_t tokens, std::uint32_t iterations = 8) {
    auto ctx = default_turn_context("a1");
    ctx.tokens = TokenBudget(tokens);
    ctx.iterations = IterationBudget(iterations);
    return ctx;
  }

  Result<TurnResult> turn(std::string user = "hello", std::optional<callable::CallContext> ctx = std::nullopt) {
    if (!agent) {
      agent = make_agent(spec, instructions, tools, memory, skills, inference).agent;
      // Attached before the turn starts, so that no event of it is missed. It happens once per
      // agent; attaching again would record each event twice.
      log.attach(agent->events());
    }
    return run_on_pool(agent->run_turn(std::move(user), ctx ? std::move(*ctx) : default_turn_context("a1")));
  }

  // The event's payload as written, with the elapsed time (which the test cannot know)
  // zeroed.
  static std::string payload_json(Event e) {
    // The event is taken by value, so zeroing the time leaves the logged one untouched.
    if (auto* t = std::get_if<events::AgentTurn>(&e.kind)) t->elapsed_ms = 0;
    if (auto* t = std::get_if<events::ToolInvoked>(&e.kind)) t->elapsed_ms = 0;
    // Only the inner "event" object is compared; what surrounds it in the serialized form, such as
    // the run id, is checked separately where it matters.
    return json::dump(to_json(e)["event"]);
  }
};

TEST_F(TurnTest, MockTurnAnswersOnceStoresTheExchangeAndPublishesOneAgentTurn) {
  auto counting = std::make_shared<CountingClient>(inference);
  inference = counting;
  // Taken before the turn as a lower bound, since the exact timestamp of the stored item cannot be
  // known.
  const auto before = static_cast<std::int64_t>(time::now_ms());

  auto result = turn("hello");

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, kMockResponseText);
  EXPECT_EQ(result->finish_reason, FinishReason::Stop);
  // The first two fields are input and output tokens, as the event payload below shows: 0 in, 10
  // out.
  EXPECT_EQ(result->usage, (TokenUsage{0, 10, 0, 0}));
  EXPECT_TRUE(result->tool_calls.empty());
  EXPECT_EQ(counting->calls.load(), 1);

  const auto stored = memory->stored();
  ASSERT_EQ(stored.size(), 1u);
  const MemoryItem& item = stored[0];
  EXPECT_THAT(item.id, StartsWith("turn-"));
  // The stored item gets an id of the same "turn-" form as the request but a later number, so the
  // two can never be mistaken for one another.
  EXPECT_GT(turn_number(item.id), turn_number(counting->request_ids.at(0)));
  EXPECT_EQ(item.kind, MemoryKind::Episodic);
  EXPECT_EQ(item.namespace_, MemoryNamespace::agent(AgentId("a1")));
  EXPECT_EQ(item.payload, (json::Value{{"assistant", std::string(kMockResponseText)}, {"user", "hello"}}));
  EXPECT_TRUE(item.tags.empty());
  EXPECT_GE(item.timestamp_ms, before);

  const auto events = log.events();
  ASSERT_EQ(log.kinds(), std::vector<std::string>{"agent_turn"});
  EXPECT_EQ(payload_json(events[0]),
            R"({"kind":"agent_turn","agent_id":"a1","input_tokens":0,"output_tokens":10,"reasoning_tokens":0,)"
            R"("cached_tokens":0,"finish_reason":"stop","elapsed_ms":0})");
  // A turn run directly, as here, has no run to belong to.
  EXPECT_FALSE(events[0].run_id.has_value());
}

TEST_F(TurnTest, StrategiesSeeTheUserAndNoHistory) {
  auto client = script([](std::size_t, const InferenceRequest&) { return response("ok"); });
  ASSERT_TRUE(turn("what now?").has_value());
  EXPECT_EQ(instructions->seen_context.agent_id, AgentId("a1"));
  // The strategies receive the user's text before any message exists, so they can select by it; it
  // then reaches the model unchanged as the second message.
  EXPECT_EQ(instructions->seen_context.user, "what now?");
  EXPECT_TRUE(instructions->seen_context.history.empty());
  EXPECT_FALSE(instructions->seen_context.team_id.has_value());

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "m1");
  EXPECT_THAT(requests[0].request_id, StartsWith("turn-"));
  EXPECT_EQ(requests[0].candidate_count, 1);
  EXPECT_TRUE(requests[0].stop.empty());
  EXPECT_FALSE(requests[0].seed.has_value());
  // The system message comes first and the user's text second; with no recalled chunks the system
  // message is the bare prompt.
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].role, Role::System);
  EXPECT_EQ(text_of(requests[0].messages[0]), "Be brief.");
  EXPECT_EQ(requests[0].messages[1].role, Role::User);
  EXPECT_EQ(text_of(requests[0].messages[1]), "what now?");
}

// Budget accounting, step by step: 900 tokens split in three shares of 300; the strategies
// take 30 + 20 + 10, leaving 840; the instructions render on half of that (420), whatever
// they take from it is not charged, and their estimate of 40 is (800 left); packing keeps
// everything and charges the kept fragments, the prompt's 40 a second time plus 50 + 60, so
// 650 is offered to the model.
TEST_F(TurnTest, TokenBudgetIsChargedWhatStrategiesUseAndWhatIsPacked) {
  memory->script.consume = 30;
  skills->script.consume = 20;
  tools->script.consume = 10;
  instructions = std::make_shared<FakeInstructions>("SYS", 40);
  // Well inside the 420 offered to the instructions, so it succeeds; if it were charged as well,
  // the model would be offered 550 instead of 650.
  instructions->script.consume = 100;
  memory->chunks = {MemoryChunk{"m-1", "first", 0.9f, 50}, MemoryChunk{"m-2", "second", 0.5f, 60}};
  auto client = script([](std::size_t, const InferenceRequest&) { return response("ok"); });

  ASSERT_TRUE(turn("hi", context_with(900)).has_value());

  EXPECT_EQ(memory->seen_share, 300u);
  EXPECT_EQ(skills->seen_share, 300u);
  EXPECT_EQ(tools->seen_share, 300u);
  EXPECT_EQ(instructions->seen_share, 420u);
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].max_tokens, 650u);
  // Fragments are joined by a blank line, in the order prompt, then chunks as memory returned
  // them.
  EXPECT_EQ(text_of(requests[0].messages[0]), "SYS\n\nfirst\n\nsecond");
}

// 300 tokens: the instructions' estimate of 100 leaves 200; the 150-token chunk no longer
// fits next to the prompt but the 50-token one after it does, and the order stays
// prompt first, chunks as recalled.
TEST_F(TurnTest, ChunksThatDoNotFitAreLeftOutOfTheSystemMessage) {
  instructions = std::make_shared<FakeInstructions>("SYS", 100);
  memory->chunks = {MemoryChunk{"m-1", "big", 0.9f, 150}, MemoryChunk{"m-2", "small", 0.5f, 50}};
  auto client = script([](std::size_t, const InferenceRequest&) { return response("ok"); });

  ASSERT_TRUE(turn("hi", context_with(300)).has_value());

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text_of(requests[0].messages[0]), "SYS\n\nsmall");
  // Of the 200 left after the estimate, the prompt takes 100 and "small" 50, which leaves 50. The
  // skipped chunk costs nothing.
  EXPECT_EQ(requests[0].max_tokens, 50u);
}

TEST_F(TurnTest, TheThreeStrategiesAreInProgressTogether) {
  // One object shared by all three: run one after another, the first strategy would wait for two
  // that never start, and the turn would fail when the hang guard runs out.
  auto meeting = std::make_shared<Rendezvous>(3);
  memory->script.rendezvous = meeting;
  skills->script.rendezvous = meeting;
  tools->script.rendezvous = meeting;
  auto result = turn();
  ASSERT_TRUE(result.has_value()) << result.error().display();
}

// Says which strategies fail and which single error the turn must then report.
struct StrategyFailureCase {
  const char* name;
  bool memory_fails;
  bool skills_fails;
  bool tools_fails;
  bool instructions_fail;
  const char* expected;
};

class StrategyFailureTest : public TurnTest, public ::testing::WithParamInterface<StrategyFailureCase> {};

TEST_P(StrategyFailureTest, TheFirstFailureInMemorySkillsToolsOrderEndsTheTurn) {
  const auto& c = GetParam();
  if (c.memory_fails) memory->script.fail = AgentError::memory("recall down");
  if (c.skills_fails) skills->script.fail = AgentError::strategy("no skills");
  if (c.tools_fails) tools->script.fail = AgentError::tool("no tools");
  if (c.instructions_fail) instructions->script.fail = AgentError::strategy("no prompt");
  auto client = script([](std::size_t, const InferenceRequest&) { return response("ok"); });

  auto result = turn();

  ASSERT_FALSE(result.has_value());
  // The text depends on a fixed order and not on which strategy happened to finish first. With all
  // three failing, memory's error wins; with memory healthy, the one from skills does.
  EXPECT_EQ(result.error().display(), c.expected);
  // One failure cancels none of the others.
  EXPECT_EQ(memory->calls.load(), 1);
  EXPECT_EQ(skills->calls.load(), 1);
  EXPECT_EQ(tools->calls.load(), 1);
  EXPECT_TRUE(client->requests().empty());
  EXPECT_TRUE(memory->stored().empty());
  // A turn that fails this early publishes nothing at all, not even an agent_turn event.
  EXPECT_TRUE(log.events().empty());
}

// The cases drop one failure at a time from the front of the order, so each exposes the next error
// in line. In the last one the three parallel strategies succeed and the instructions fail after
// them. The name becomes part of the test's name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrategyFailureTest,
    ::testing::Values(
        StrategyFailureCase{"AllThree", true, true, true, false, "memory operation failed: recall down"},
        StrategyFailureCase{"SkillsAndTools", false, true, true, false, "strategy resolution failed: no skills"},
        StrategyFailureCase{"ToolsOnly", false, false, true, false, "tool invocation failed: no tools"},
        StrategyFailureCase{"Instructions", false, false, false, true, "strategy resolution failed: no prompt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTest, AStrategyOverspendingItsShareEndsTheTurnWithTheTokensError) {
  memory->script.consume = 301;  // the share holds 300 of the 900
  auto result = turn("hi", context_with(900));
  ASSERT_FALSE(result.has_value());
  // The total of 900 would have covered 301; it is the strategy's own third that sets the limit.
  EXPECT_EQ(result.error().display(), "budget exceeded: tokens");
}

TEST_F(TurnTest, AnIterationBudgetOfZeroFailsBeforeAnyModelCall) {
  auto client = script([](std::size_t, const InferenceRequest&) { return response("ok"); });
  // The tokens are ample, so the error can only come from the iterations. One iteration is taken
  // ahead of each model call, which is why the client sees no request.
  auto result = turn("hi", context_with(8000, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Budget);
  EXPECT_EQ(result.error().display(), "budget exceeded: iterations");
  EXPECT_TRUE(client->requests().empty());
  EXPECT_TRUE(memory->stored().empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(TurnTest, AFailingModelEndsTheTurnWithItsError) {
  script([](std::size_t, const InferenceRequest&) -> Result<InferenceResponse> {
    return AgentError::inference("offline");
  });
  auto result = turn();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "inference call failed: offline");
  // The exchange is stored and the agent_turn event published only for a turn that has an answer,
  // so a failed model call leaves neither behind.
  EXPECT_TRUE(memory->stored().empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(TurnTest, AFailingMemoryStoreLeavesTheResultAlone) {
  memory->store_fails = AgentError::memory("disk full");
  auto result = turn();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, kMockResponseText);
  // One store was attempted: the fake records the item before it reports the error. The turn drops
  // that error and still publishes its event.
  EXPECT_EQ(memory->stored().size(), 1u);
  EXPECT_EQ(log.kinds(), std::vector<std::string>{"agent_turn"});
}

// ---- the loop ---------------------------------------------------------------------------

struct LoopCase {
  const char* name;
  std::uint32_t max_iterations;
  std::uint32_t iteration_budget;
  std::size_t expected_calls;
  bool succeeds;
};

class LoopTest : public TurnTest, public ::testing::WithParamInterface<LoopCase> {};

// A model that asks for a tool in every response.
TEST_P(LoopTest, TheLoopStopsAtTheIterationLimitOrFailsOnTheIterationBudget) {
  const auto& c = GetParam();
  spec.max_iterations = c.max_iterations;
  // Atomic because the tool runs on pool threads while the test thread owns the counter.
  std::atomic<int> tool_runs{0};
  tools->refs = {tool_ref("echo", [&tool_runs](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    tool_runs.fetch_add(1);
    co_return json::Value{{"ok", true}};
  })};
  auto client = script([](std::size_t n, const InferenceRequest&) {
    return response("r" + std::to_string(n), {tool_call("c" + std::to_string(n), "echo", "{}")},
                    FinishReason::ToolCalls, TokenUsage{1, 2, 0, 0});
  });

  auto result = turn("go", context_with(8000, c.iteration_budget));

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), c.expected_calls);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // The offer to the model is worked out once per turn. The 3 tokens of usage each response
    // reports are not taken off it, so later requests offer the same amount as the first.
    EXPECT_EQ(requests[i].max_tokens, requests[0].max_tokens);
    // Each request of the loop gets a new id, with numbers that keep rising.
    EXPECT_GT(turn_number(requests[i].request_id), turn_number(requests[i - 1].request_id));
  }
  if (!c.succeeds) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "budget exceeded: iterations");
    EXPECT_TRUE(memory->stored().empty());
    // Looks for agent_turn alone, because the iterations before the failure have already published
    // their tool events.
    EXPECT_TRUE(log.of<events::AgentTurn>().empty());
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Responses are numbered from 0, so after three calls the result carries "r2", the text of the
  // last response.
  EXPECT_EQ(result->text, "r" + std::to_string(c.expected_calls - 1));
  // The model's own finish reason is kept, which shows the caller that the loop stopped while the
  // model still wanted tools.
  EXPECT_EQ(result->finish_reason, FinishReason::ToolCalls);
  EXPECT_EQ(result->tool_calls.size(), c.expected_calls);
  // Each response reports one input token, so the sum equals the number of calls.
  EXPECT_EQ(result->usage.input_tokens, c.expected_calls);
  // The tools of the last response run too, although no further request will carry their results.
  EXPECT_EQ(tool_runs.load(), static_cast<int>(c.expected_calls));
  const auto streamed = log.of<events::ToolCallStreamed>();
  ASSERT_EQ(streamed.size(), c.expected_calls);
  for (std::size_t i = 0; i < streamed.size(); ++i) EXPECT_EQ(streamed[i].iteration, i);
  EXPECT_EQ(memory->stored().size(), 1u);
}

// With 3 allowed and a budget of 8, the loop ends in success after three calls. A maximum of 0
// still allows one. With 3 allowed and a budget of 2, two calls go through and the third iteration
// fails.
INSTANTIATE_TEST_SUITE_P(Cases, LoopTest,
                         ::testing::Values(LoopCase{"MaxIterationsReached", 3, 8, 3, true},
                                           LoopCase{"ZeroMaxIterationsMeansOne", 0, 8, 1, true},
                                           LoopCase{"IterationBudgetBelowMax", 3, 2, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTest, ToolResultsAreFedBackAndTheEventsTellTheStory) {
  std::vector<json::Value> seen_args;
  std::vector<callable::CallContext> seen_ctx;
  tools->refs = {tool_ref("lookup", [&](json::Value args, callable::CallContext ctx) -> Task<Result<json::Value>> {
    seen_args.push_back(args);
    seen_ctx.push_back(ctx);
    co_return json::Value{{"b", 1}, {"a", "x"}};
  })};
  auto client = script([](std::size_t n, const InferenceRequest&) {
    if (n == 0) {
      // The blanks in the arguments are deliberate: the recorded call must keep this text as it
      // is, while the tool and the hash work from the parsed value.
      return response("calling", {tool_call("c0", "lookup", R"( { "q" : "cats" } )")}, FinishReason::ToolCalls,
                      TokenUsage{1, 2, 0, 0});
    }
    return response("done", {}, FinishReason::Stop, TokenUsage{3, 4, 1, 1});
  });

  auto result = turn("find cats", context_with(8000, 5));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "done");
  EXPECT_EQ(result->finish_reason, FinishReason::Stop);
  // Usage is summed over both responses, field by field: 1+3, 2+4, 0+1 and 0+1.
  EXPECT_EQ(result->usage, (TokenUsage{4, 6, 1, 1}));
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0], tool_call("c0", "lookup", R"( { "q" : "cats" } )"));

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& second = requests[1].messages;
  // The second request repeats the system and user messages and adds the assistant's text and the
  // tool's result.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2].role, Role::Assistant);
  EXPECT_EQ(text_of(second[2]), "calling");
  EXPECT_EQ(second[3].role, Role::Tool);
  // The result is sent as compact JSON with its keys in sorted order, although the tool named "b"
  // first.
  EXPECT_EQ(text_of(second[3]), R"({"a":"x","b":1})");

  ASSERT_EQ(seen_args.size(), 1u);
  EXPECT_EQ(seen_args[0], (json::Value{{"q", "cats"}}));
  const auto& ctx = seen_ctx[0];
  // The tool gets a context of its own, derived from the turn's, with its call added to the trace.
  EXPECT_EQ(ctx.trace, std::vector<std::string>{"tool:lookup"});
  EXPECT_EQ(ctx.agent_id, "a1");
  EXPECT_TRUE(ctx.extensions.empty());
  // The tool sees the same token budget the model was offered, what remains after resolving and
  // packing.
  EXPECT_EQ(ctx.tokens.remaining, requests[0].max_tokens);
  // One of the five iterations was taken for the request that led to this call.
  EXPECT_EQ(ctx.iterations.remaining, 4u);
  EXPECT_EQ(ctx.time.remaining_ms, 60000u);
  EXPECT_EQ(ctx.money.remaining_micro_usd, 1'000'000u);

  const auto events = log.events();
  // The call is announced before the tool runs and tool_invoked follows its result; agent_turn
  // closes the turn.
  ASSERT_EQ(log.kinds(), (std::vector<std::string>{"tool_call_streamed", "tool_invoked", "agent_turn"}));
  const std::uint64_t hash = arguments_hash(json::Value{{"q", "cats"}});
  EXPECT_EQ(payload_json(events[0]), fmt::format(R"({{"kind":"tool_call_streamed","agent_id":"a1","tool_name":"lookup",)"
                                                 R"("arguments_hash":{},"iteration":0}})",
                                                 hash));
  // The tool_id here is the name the model used, not the ToolRef's id, which would read
  // "id-lookup".
  EXPECT_EQ(payload_json(events[1]),
            fmt::format(R"({{"kind":"tool_invoked","tool_id":"lookup","args_hash":{},"elapsed_ms":0,"ok":true}})", hash));
  EXPECT_EQ(payload_json(events[2]),
            R"({"kind":"agent_turn","agent_id":"a1","input_tokens":4,"output_tokens":6,"reasoning_tokens":1,)"
            R"("cached_tokens":1,"finish_reason":"stop","elapsed_ms":0})");
}

TEST_F(TurnTest, ToolCallsWithAnotherFinishReasonAreRecordedButNotRun) {
  std::atomic<int> runs{0};
  tools->refs = {tool_ref("t", [&runs](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    runs.fetch_add(1);
    co_return nullptr;
  })};
  auto client = script([](std::size_t, const InferenceRequest&) {
    // What decides is the finish reason, not the presence of calls: with Stop the response counts
    // as final even though it names a tool that exists.
    return response("fine", {tool_call("c0", "t", "{}"), tool_call("c1", "t", "[]")}, FinishReason::Stop);
  });

  auto result = turn();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->tool_calls.size(), 2u);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(client->requests().size(), 1u);
  // Both calls are still announced, but no tool_invoked appears between them and the end of the
  // turn.
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"tool_call_streamed", "tool_call_streamed", "agent_turn"}));
}

TEST_F(TurnTest, ArgumentsThatDoNotParseRunAsNull) {
  std::vector<json::Value> seen;
  tools->refs = {tool_ref("t", [&seen](json::Value args, callable::CallContext) -> Task<Result<json::Value>> {
    seen.push_back(args);
    co_return "ok";
  })};
  script([](std::size_t n, const InferenceRequest&) {
    // Arguments that are not valid JSON do not fail the turn; the tool is called with null in
    // their place.
    if (n == 0) return response("", {tool_call("c0", "t", "{not json")}, FinishReason::ToolCalls);
    return response("done");
  });

  ASSERT_TRUE(turn().has_value());

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].is_null());
  const auto streamed = log.of<events::ToolCallStreamed>();
  ASSERT_EQ(streamed.size(), 1u);
  // The hash covers the value the tool received, so broken text hashes like the four letters
  // "null" and not like its own characters.
  const auto null_hash = static_cast<std::uint64_t>(hash::str_hash("null"));
  EXPECT_EQ(streamed[0].arguments_hash, null_hash);
  EXPECT_EQ(log.of<events::ToolInvoked>().at(0).args_hash, null_hash);
}

TEST_F(TurnTest, ArgumentsHashIgnoresBlanksAndKeyOrder) {
  script([](std::size_t, const InferenceRequest&) {
    // The finish reason is left at Stop, so these calls are announced but not run and no tool
    // needs to be registered. The first two hold the same value in different spelling; the third
    // differs in "a".
    return response("", {tool_call("c0", "t", R"({"a":1,"b":[1,2]})"), tool_call("c1", "t", R"( {"b" : [1, 2], "a": 1} )"),
                         tool_call("c2", "t", R"({"a":2,"b":[1,2]})")});
  });
  ASSERT_TRUE(turn().has_value());
  const auto streamed = log.of<events::ToolCallStreamed>();
  ASSERT_EQ(streamed.size(), 3u);
  EXPECT_EQ(streamed[0].arguments_hash, streamed[1].arguments_hash);
  EXPECT_NE(streamed[0].arguments_hash, streamed[2].arguments_hash);
  // Pins the form being hashed: the text of the parsed value without blanks and with sorted keys.
  EXPECT_EQ(streamed[0].arguments_hash, static_cast<std::uint64_t>(hash::str_hash(R"({"a":1,"b":[1,2]})")));
}

TEST_F(TurnTest, ToolsOfOneResponseRunInParallelAndReportInCallOrder) {
  std::atomic<bool> fast_done{false};
  std::mutex m;
  std::vector<std::string> finished;
  // "slow" only finishes once "fast" has: run one after the other, the turn would fail.
  tools->refs = {
      tool_ref("slow", [&](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
        // The wait suspends the task, so "fast" can run in the meantime; tools run strictly in
        // turn would hold here until the hang guard gives up.
        const bool overlapped = co_await wait_until([&] { return fast_done.load(); });
        if (!overlapped) co_return AgentError::tool("tools did not run in parallel");
        std::lock_guard lock(m);
        finished.push_back("slow");
        co_return "from slow";
      }),
      tool_ref("fast", [&](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
        {
          std::lock_guard lock(m);
          finished.push_back("fast");
        }
        // Set after the entry is pushed, so "slow" cannot wake and record itself ahead of "fast".
        fast_done.store(true);
        co_return "from fast";
      })};
  auto client = script([](std::size_t n, const InferenceRequest&) {
    if (n == 0) {
      return response("", {tool_call("c0", "slow", R"({"n":0})"), tool_call("c1", "fast", R"({"n":1})")},
                      FinishReason::ToolCalls);
    }
    return response("done");
  });

  auto result = turn();

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = requests[1].messages;
  // System, user and assistant messages, then one tool message per call.
  ASSERT_EQ(messages.size(), 5u);
  // Results follow the order of the calls, not of completion: "slow" ended last but comes first.
  // The inner quotes are there because a string result is sent as JSON too.
  EXPECT_EQ(text_of(messages[3]), R"("from slow")");
  EXPECT_EQ(text_of(messages[4]), R"("from fast")");
  const auto invoked = log.of<events::ToolInvoked>();
  ASSERT_EQ(invoked.size(), 2u);
  // The events keep call order as well, so they do not show which tool finished first.
  EXPECT_EQ(invoked[0].tool_id, "slow");
  EXPECT_EQ(invoked[0].args_hash, arguments_hash(json::Value{{"n", 0}}));
  EXPECT_EQ(invoked[1].tool_id, "fast");
}

// Tools that block their thread (a synchronous guest, a blocking client) rather than wait
// on the runtime: each returns only once both are inside at the same moment.
TEST_F(TurnTest, BlockingToolsOfOneResponseOverlap) {
  auto meeting = std::make_shared<kelvo::testing::BlockingMeeting>();
  // The closure is copied into both tools and captures the shared pointer by value, so both copies
  // enter the same meeting.
  auto blocking = [meeting](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    if (!meeting->enter_and_wait()) co_return AgentError::tool("blocking tools ran one after the other");
    co_return "met";
  };
  tools->refs = {tool_ref("a", blocking), tool_ref("b", blocking)};
  script([](std::size_t n, const InferenceRequest&) {
    if (n == 0) return response("", {tool_call("c0", "a", "{}"), tool_call("c1", "b", "{}")}, FinishReason::ToolCalls);
    return response("done");
  });

  auto result = turn();

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "done");
  EXPECT_EQ(log.of<events::ToolInvoked>().size(), 2u);
}

TEST_F(TurnTest, OfTwoToolsWithOneNameTheFirstIsCalled) {
  std::vector<std::string> called;
  tools->refs = {tool_ref("dup", [&](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
                   called.push_back("first");
                   co_return 1;
                 }),
                 tool_ref("dup", [&](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
                   called.push_back("second");
                   co_return 2;
                 })};
  script([](std::size_t n, const InferenceRequest&) {
    // The empty arguments do not parse and reach the tool as null, which it ignores.
    if (n == 0) return response("", {tool_call("c0", "dup", "")}, FinishReason::ToolCalls);
    return response("done");
  });
  ASSERT_TRUE(turn().has_value());
  // Tools are looked up by name in the order the strategy returned them, so the second "dup" can
  // never be reached.
  EXPECT_EQ(called, std::vector<std::string>{"first"});
}

// ---- tool failures ----------------------------------------------------------------------

// The turn's failure does not stop tool tasks already started: they run on detached.
class ToolFailureTest : public TurnTest {
 protected:
  // What became of the other tool of the response: it must not be left running, so it was
  // either cancelled at its wait or never began (aborted before its first step).
  std::shared_ptr<std::atomic<bool>> survivor_began = std::make_shared<std::atomic<bool>>(false);
  // Set from inside the task. Both flags are shared pointers copied into the closures, so they
  // stay valid if a cancelled task unwinds after the test body has ended.
  std::shared_ptr<std::atomic<bool>> survivor_cancelled = std::make_shared<std::atomic<bool>>(false);

  ToolRef survivor() {
    return tool_ref("survivor", [began = survivor_began, flag = survivor_cancelled](
                                    json::Value, callable::CallContext) -> Task<Result<json::Value>> {
      began->store(true);
      try {
        // Far longer than the hang guard, so within a test the sleep can end only by cancellation,
        // which arrives here as an exception.
        co_await runtime::sleep(std::chrono::hours(1));
      } catch (...) {
        flag->store(true);
        // Without the rethrow the coroutine would carry on to its last line and end with "late" as
        // if it had succeeded.
        throw;
      }
      co_return "late";
    });
  }

  // The calls are captured by value because the answer function outlives this method and may be
  // asked more than once.
  void respond_with(std::vector<ParsedToolCall> calls) {
    script([calls](std::size_t, const InferenceRequest&) { return response("", calls, FinishReason::ToolCalls); });
  }

  void expect_failed_turn(const Result<TurnResult>& result) {
    EXPECT_TRUE(memory->stored().empty());
    // Holds even if one tool of the response was already running: a response with a failing tool
    // publishes no tool_invoked event.
    EXPECT_TRUE(log.of<events::ToolInvoked>().empty());
    EXPECT_TRUE(log.of<events::AgentTurn>().empty());
    // Each test here sends two calls, and both are announced before any tool runs, the one with an
    // unknown name included.
    EXPECT_EQ(log.of<events::ToolCallStreamed>().size(), 2u);
    // The abort was requested before the turn returned: a survivor that has not begun by now
    // never will, one that began must end at its sleep.
    const bool settled = run_on_pool(wait_until(
        [began = survivor_began, flag = survivor_cancelled] { return !began->load() || flag->load(); }));
    // Fails only for a survivor that began and was not cancelled within the hang guard.
    EXPECT_TRUE(settled) << "the other tool task was left running";
  }
};

TEST_F(ToolFailureTest, ACallNamingNoSelectedToolFailsTheTurn) {
  tools->refs = {survivor()};
  // The valid call comes first, so its task may have been started by the time the unknown name
  // ends the turn; expect_failed_turn() accepts either state.
  respond_with({tool_call("c0", "survivor", "{}"), tool_call("c1", "nope", "{}")});
  auto result = turn();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Tool);
  EXPECT_EQ(result.error().display(), "tool invocation failed: unknown tool: nope");
  expect_failed_turn(result);
}

TEST_F(ToolFailureTest, AFailingToolFailsTheTurnWithItsErrorAndCancelsTheRunningOther) {
  // The broken tool fails only once the survivor is inside its wait, so the failure has a
  // running task to cancel.
  tools->refs = {tool_ref("broken",
                          [began = survivor_began](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
                            // Named first: a closure temporary inside co_await is destroyed twice.
                            std::function<bool()> ready = [began] { return began->load(); };
                            auto waiting = wait_until(std::move(ready));
                            const bool running = co_await std::move(waiting);
                            // A different text from the one expected below, so a survivor that
                            // never started shows up as such and not as a missing cancellation.
                            if (!running) co_return AgentError::tool("the survivor never began");
                            co_return AgentError::tool("broken pipe");
                          }),
                 survivor()};
  respond_with({tool_call("c0", "broken", "{}"), tool_call("c1", "survivor", "{}")});
  auto result = turn();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "tool invocation failed: broken pipe");
  expect_failed_turn(result);
  // Stricter than the shared check: "broken" waited until the survivor had begun, so here it must
  // have been cancelled and cannot merely have been kept from starting.
  EXPECT_TRUE(survivor_cancelled->load());
}

TEST_F(ToolFailureTest, AToolThatThrowsFailsTheTurnWithTheTaskFailureText) {
  tools->refs = {tool_ref("thrower",
                          [](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
                            throw std::runtime_error("boom");
                            // Never reached, but it makes the lambda a coroutine, so the exception
                            // is thrown inside the running task and not at the call that creates
                            // it.
                            co_return nullptr;
                          }),
                 survivor()};
  respond_with({tool_call("c0", "thrower", "{}"), tool_call("c1", "survivor", "{}")});
  auto result = turn();
  ASSERT_FALSE(result.has_value());
  // An exception is reported as an internal error, unlike an error the tool returns, which keeps
  // its Tool kind.
  EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
  // Only the start and end are compared because the middle of the text names the task, which the
  // test cannot predict.
  EXPECT_THAT(result.error().display(), StartsWith("internal: task "));
  EXPECT_THAT(result.error().display(), EndsWith(" panicked: boom"));
  expect_failed_turn(result);
}

// ---- cancellation -----------------------------------------------------------------------

// A model that never answers in time.
class HangingClient final : public InferenceClient {
 public:
  std::atomic<bool> asked{false};
  bool supports_streaming() const override { return false; }
  Task<Result<InferenceResponse>> complete(InferenceRequest) override {
    asked.store(true);
    // Longer than the hang guard, so a turn still running after the abort would not get its answer
    // within the time these tests wait.
    co_await runtime::sleep(std::chrono::seconds(30));
    co_return response("too late");
  }
};

TEST_F(TurnTest, CancellingATurnStopsItAtItsCurrentWait) {
  auto hanging = std::make_shared<HangingClient>();
  inference = hanging;
  // Built by hand because turn() blocks until the turn ends, while this test needs a handle it can
  // abort in the middle.
  auto made = make_agent(spec, instructions, tools, memory, skills, inference);
  log.attach(made.agent->events());

  auto handle = runtime::spawn(pool(), made.agent->run_turn("hi", default_turn_context("a1")));
  // Waiting until the client was asked places the abort inside the model call; without it the turn
  // might be cancelled before its first step, which would prove less.
  ASSERT_TRUE(run_on_pool(wait_until([&] { return hanging->asked.load(); })));
  handle.abort();
  auto joined = handle.join_blocking();

  ASSERT_FALSE(joined.has_value());
  // The cancellation shows in the join result, not as an AgentError from the turn, which never
  // gets to return one.
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(memory->stored().empty());
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace kelvo::agent
