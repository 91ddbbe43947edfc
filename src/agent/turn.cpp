#include "agent/turn.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/agent_context.hpp"
#include "core/event.hpp"
#include "core/fragment.hpp"
#include "core/hash.hpp"
#include "core/memory_item.hpp"
#include "core/time.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::agent {
namespace {

namespace asio = boost::asio;

std::atomic<std::uint64_t> g_turn_counter{0};

// What a strategy took from its share; nothing when the share grew.
std::uint32_t used_of(std::uint32_t initial, const TokenBudget& share) noexcept {
  return share.remaining < initial ? initial - share.remaining : 0;
}

// Debits that stop at zero instead of failing: the turn charges estimates it cannot refuse.
void debit_saturating(TokenBudget& budget, std::uint64_t n) noexcept {
  budget.remaining = n >= budget.remaining ? 0 : budget.remaining - static_cast<std::uint32_t>(n);
}

// A call whose arguments do not parse still runs, with null: the model's mistake is the
// tool's to answer, not a reason to abandon the turn.
json::Value arguments_or_null(const ParsedToolCall& call) {
  auto parsed = call.arguments();
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

std::string compact_or_empty(const json::Value& value) {
  try {
    return json::dump(value);
  } catch (...) {
    return {};
  }
}

ChatMessage text_message(Role role, std::string text) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(text);
  return message;
}

struct ToolOutput {
  json::Value value;
  std::uint64_t elapsed_ms = 0;
};

// The body of one spawned tool task. It owns everything it uses, so it may outlive the turn.
Task<Result<ToolOutput>> run_tool(callable::CallablePtr handle, json::Value arguments, callable::CallContext ctx) {
  const auto started = time::monotonic_now();
  auto call = handle->call(std::move(arguments), std::move(ctx));
  auto outcome = co_await std::move(call);
  if (!outcome) co_return outcome.error();
  ToolOutput output;
  output.value = std::move(*outcome);
  output.elapsed_ms = time::elapsed_ms(started);
  co_return output;
}

const char* missing_part(const AgentParts& agent) noexcept {
  if (!agent.instructions) return "instruction strategy";
  if (!agent.tools) return "tool strategy";
  if (!agent.memory) return "memory strategy";
  if (!agent.skills) return "skill strategy";
  if (!agent.inference) return "inference client";
  return nullptr;
}

}  // namespace

std::uint64_t next_turn_number() noexcept { return g_turn_counter.fetch_add(1, std::memory_order_relaxed); }

std::string turn_name(std::uint64_t n) { return fmt::format("turn-{}", n); }

std::uint64_t arguments_hash(const json::Value& arguments) noexcept {
  std::string text;
  try {
    text = json::dump(arguments);
  } catch (...) {
    text = "null";
  }
  return static_cast<std::uint64_t>(hash::str_hash(text));
}

namespace {

// What the strategies answered before the prompt is built.
struct Gathered {
  std::vector<MemoryChunk> recalled;
  std::vector<ToolRef> selected;
};

// Memory, skills and tools are asked together, each on a third of the budget, and what they
// took is charged to `tokens`. They run inside the turn's task (its executor serialises
// them), so they may borrow the context and their shares; the group waits for all three, and
// a failure of one cancels nothing. The first failure in the order memory, skills, tools
// ends the turn.
Task<Result<Gathered>> gather_strategies(const AgentParts& agent, const AgentContext& context, TokenBudget& tokens) {
  std::vector<TokenBudget> shares = tokens.split(3);
  const std::uint32_t share_size = shares[0].remaining;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, agent.memory->retrieve(context, shares[0]), asio::deferred),
      asio::co_spawn(executor, agent.skills->applicable(context, shares[1]), asio::deferred),
      asio::co_spawn(executor, agent.tools->select(context, shares[2]), asio::deferred));
  const asio::experimental::wait_for_all all_done;
  auto [order, memory_thrown, recalled, skills_thrown, skills, tools_thrown, selected] =
      co_await group.async_wait(all_done, asio::use_awaitable);
  (void)order;
  // An escaping exception (a cancelled turn included) unwinds the turn as if the strategy
  // had thrown inline.
  if (memory_thrown) std::rethrow_exception(memory_thrown);
  if (skills_thrown) std::rethrow_exception(skills_thrown);
  if (tools_thrown) std::rethrow_exception(tools_thrown);
  if (!recalled) co_return recalled.error();
  if (!skills) co_return skills.error();
  if (!selected) co_return selected.error();
  debit_saturating(tokens, std::uint64_t{used_of(share_size, shares[0])} + used_of(share_size, shares[1]) +
                               used_of(share_size, shares[2]));
  co_return Gathered{std::move(*recalled), std::move(*selected)};
}

// The opening messages: the system prompt (the instructions and the recalled memory packed
// into what is left of `tokens`) and the user's text.
Task<Result<std::vector<ChatMessage>>> assemble_prompt(const AgentParts& agent, const AgentContext& context,
                                                       const std::vector<MemoryChunk>& recalled, TokenBudget& tokens) {
  // The instructions render on half of what remains and are charged their own estimate;
  // what they took from their share is not charged.
  TokenBudget instruction_share = tokens.split(2)[0];
  auto resolving = agent.instructions->resolve(context, instruction_share);
  auto rendered = co_await std::move(resolving);
  if (!rendered) co_return rendered.error();
  debit_saturating(tokens, rendered->estimated_tokens);

  std::vector<ContextFragment> fragments;
  fragments.reserve(1 + recalled.size());
  {
    ContextFragment system;
    system.text = rendered->system_prompt;
    system.source = "system";
    system.estimated_tokens = rendered->estimated_tokens;
    system.priority = 9;
    fragments.push_back(std::move(system));
  }
  for (const MemoryChunk& chunk : recalled) {
    ContextFragment memory;
    memory.text = chunk.text;
    memory.source = "memory";
    memory.estimated_tokens = chunk.estimated_tokens;
    memory.priority = 5;
    fragments.push_back(std::move(memory));
  }
  // Packing charges the kept fragments again, the system prompt included.
  auto packed = assemble(std::move(fragments), tokens);
  if (!packed) co_return packed.error();

  std::vector<ChatMessage> messages;
  messages.push_back(text_message(Role::System, packed->join("\n\n")));
  messages.push_back(text_message(Role::User, context.user));
  co_return messages;
}

// One request to the model with the conversation so far.
Task<Result<InferenceResponse>> run_model_call(const AgentParts& agent, const std::vector<ChatMessage>& messages,
                                               const TokenBudget& tokens) {
  InferenceRequest request;
  request.model = agent.model;
  request.messages = messages;
  // The model's reported usage is never charged to the token budget, so every request of
  // a turn offers the same max_tokens.
  request.max_tokens = tokens.remaining;
  request.request_id = turn_name(next_turn_number());
  auto completing = agent.inference->complete(std::move(request));
  co_return co_await std::move(completing);
}

// What a tool call of the model runs with.
struct ToolRun {
  const ParsedToolCall* call;
  json::Value arguments;
  std::uint64_t hash;
};

// Runs the tool calls of one response, each as its own task, in parallel, and appends their
// outputs to `messages` in call order. On a failure, or when the turn is cancelled, the
// tasks not yet joined are cancelled.
Task<Result<void>> run_tool_calls(const AgentParts& agent, std::vector<ToolRun> runs,
                                  const std::vector<ToolRef>& selected, callable::CallContext tool_base,
                                  std::vector<ChatMessage>& messages) {
  auto executor = co_await asio::this_coro::executor;
  runtime::TaskGroup<Result<ToolOutput>> running;
  running.reserve(runs.size());
  for (ToolRun& run : runs) {
    const ParsedToolCall& call = *run.call;
    const ToolRef* tool = nullptr;
    for (const ToolRef& candidate : selected) {
      if (candidate.name == call.name) {
        tool = &candidate;
        break;
      }
    }
    if (tool == nullptr) co_return AgentError::tool(fmt::format("unknown tool: {}", call.name));
    if (!tool->handle) co_return AgentError::internal(fmt::format("tool {} has no handle", call.name));

    callable::CallContext tool_context = tool_base;
    tool_context.trace.push_back(fmt::format("tool:{}", call.name));
    running.push_back(runtime::spawn(executor, run_tool(tool->handle, std::move(run.arguments), std::move(tool_context))));
  }

  std::vector<ToolOutput> outputs;
  outputs.reserve(running.size());
  for (auto& handle : running) {
    auto joined = co_await handle.join();
    if (!joined) co_return AgentError::internal(joined.error().to_string());
    if (!*joined) co_return joined->error();
    outputs.push_back(std::move(**joined));
  }

  for (std::size_t k = 0; k < outputs.size(); ++k) {
    agent.events.emit(events::ToolInvoked{runs[k].call->name, runs[k].hash, outputs[k].elapsed_ms, true});
    messages.push_back(text_message(Role::Tool, compact_or_empty(outputs[k].value)));
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<TurnResult>> run_turn(std::shared_ptr<const AgentParts> agent, std::string user,
                                  callable::CallContext context) {
  if (!agent) co_return AgentError::internal("agent turn started without an agent");
  if (const char* missing = missing_part(*agent)) {
    co_return AgentError::internal(fmt::format("agent {} has no {}", agent->id, missing));
  }

  const auto started = time::monotonic_now();
  TokenBudget tokens = context.tokens;
  IterationBudget iterations = context.iterations;

  // The caller's history is not carried into the turn.
  AgentContext strategy_context;
  strategy_context.agent_id = AgentId(agent->id);
  strategy_context.user = user;

  auto gathering = gather_strategies(*agent, strategy_context, tokens);
  Result<Gathered> gathered = co_await std::move(gathering);
  if (!gathered) co_return gathered.error();

  auto assembling = assemble_prompt(*agent, strategy_context, gathered->recalled, tokens);
  Result<std::vector<ChatMessage>> opening = co_await std::move(assembling);
  if (!opening) co_return opening.error();
  std::vector<ChatMessage> messages = std::move(*opening);

  const std::uint32_t max_iterations = agent->max_iterations == 0 ? 1 : agent->max_iterations;
  std::string last_text;
  TokenUsage usage;
  std::optional<FinishReason> finish;
  std::vector<ParsedToolCall> tool_calls;

  for (std::uint32_t next = 0; next < max_iterations;) {
    const std::uint32_t iteration = next++;
    if (auto spent = iterations.consume_one(); !spent) co_return spent.error();

    auto calling = run_model_call(*agent, messages, tokens);
    Result<InferenceResponse> response = co_await std::move(calling);
    if (!response) co_return response.error();

    last_text = response->text;
    usage += response->usage;
    finish = response->finish_reason;

    const std::vector<ParsedToolCall>& calls = response->tool_calls;
    std::vector<ToolRun> runs;
    runs.reserve(calls.size());
    for (const ParsedToolCall& call : calls) {
      json::Value arguments = arguments_or_null(call);
      const std::uint64_t hash = arguments_hash(arguments);
      agent->events.emit(events::ToolCallStreamed{agent->id, call.name, hash, iteration});
      runs.push_back(ToolRun{&call, std::move(arguments), hash});
    }
    tool_calls.insert(tool_calls.end(), calls.begin(), calls.end());

    // Calls that came with another finish reason are recorded but not run.
    if (calls.empty() || finish != FinishReason::ToolCalls) break;

    messages.push_back(text_message(Role::Assistant, response->text));

    callable::CallContext tool_base;
    tool_base.agent_id = agent->id;
    tool_base.tokens = tokens;
    tool_base.time = context.time;
    tool_base.money = context.money;
    tool_base.iterations = iterations;
    auto running = run_tool_calls(*agent, std::move(runs), gathered->selected, std::move(tool_base), messages);
    Result<void> ran = co_await std::move(running);
    if (!ran) co_return ran.error();
  }

  MemoryItem item;
  item.id = turn_name(next_turn_number());
  item.kind = MemoryKind::Episodic;
  item.namespace_ = MemoryNamespace::agent(AgentId(agent->id));
  item.payload = json::Value::object();
  item.payload["assistant"] = last_text;
  item.payload["user"] = user;
  item.timestamp_ms = static_cast<std::int64_t>(time::now_ms());
  auto storing = agent->memory->store(std::move(item));
  // A turn that answered is not undone by a memory that could not keep it.
  (void)co_await std::move(storing);

  agent->events.emit(events::AgentTurn{agent->id, usage.input_tokens, usage.output_tokens, usage.reasoning_tokens,
                                       usage.cached_tokens, finish, time::elapsed_ms(started)});

  TurnResult result;
  result.text = std::move(last_text);
  result.usage = usage;
  result.finish_reason = finish;
  result.tool_calls = std::move(tool_calls);
  co_return result;
}

}  // namespace kelvo::agent
