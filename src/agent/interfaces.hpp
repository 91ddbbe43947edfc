#pragma once
// The exchangeable parts an agent turn calls, and the records it trades with them.
//
// Every part is an abstract class held by std::shared_ptr and shared between threads: any
// operation may be called from any worker thread, several turns of one agent may run at
// once, and retrieve, applicable and select of one turn are in progress together.
// Implementations that keep state guard it themselves.
//
// Operations that take a budget take the caller's TokenBudget by reference: a strategy may
// consume or reserve from it to account for what it produces, and the caller measures the
// reduction afterwards; a strategy that leaves it alone is charged nothing. The returned
// Task is lazy, so the context and budget passed by reference must stay alive until it has
// been awaited to completion.
//
// Failures are reported with the kind that names them (Strategy, Memory, Inference, ...);
// the turn passes them on unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "callable/callable.hpp"
#include "core/agent_context.hpp"
#include "core/budget.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/memory_item.hpp"
#include "core/tool_call.hpp"
#include "core/usage.hpp"
#include "runtime/task.hpp"

namespace kelvo::agent {

struct RenderedInstructions {
  std::string system_prompt;
  std::uint32_t estimated_tokens = 0;

  friend bool operator==(const RenderedInstructions&, const RenderedInstructions&) = default;
};

struct SkillRef {
  std::string id;
  std::string name;
  std::uint8_t priority = 0;

  friend bool operator==(const SkillRef&, const SkillRef&) = default;
};

struct ToolRef {
  std::string id;
  std::string name;
  // What the turn calls with the parsed arguments and a per-call context.
  std::shared_ptr<callable::Callable> handle;
};

// A message's body: plain text, or a list of parts. The turn only ever produces text; the
// parts are kept as JSON values for clients that need richer content.
using ChatContent = std::variant<std::string, std::vector<json::Value>>;

struct ChatMessage {
  Role role = Role::User;
  ChatContent content;
};

// What the turn sends to the model.
struct InferenceRequest {
  std::string model;
  // The conversation so far.
  std::vector<ChatMessage> messages;
  // The turn's remaining token budget.
  std::uint32_t max_tokens = 0;
  // "turn-{n}" from the process-wide counter.
  std::string request_id;
  // Sampling controls. The turn leaves them empty or absent; no client in the system reads
  // them.
  std::vector<std::string> stop;
  std::optional<std::uint64_t> seed;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<float> repetition_penalty;
  // Number of candidate completions asked for; the turn sets 1.
  std::uint8_t candidate_count = 1;
};

// What the model returns.
struct InferenceResponse {
  std::string text;
  std::vector<ParsedToolCall> tool_calls;
  TokenUsage usage;
  // Absent when the client could not tell why generation ended; the turn treats that like
  // any reason other than "tool_calls".
  std::optional<FinishReason> finish_reason;
};

class InstructionStrategy {
 public:
  virtual ~InstructionStrategy();
  // Renders the system prompt. The turn calls it once, after the other strategies, with half
  // of its remaining tokens, and charges `estimated_tokens` to its own budget.
  virtual Task<Result<RenderedInstructions>> resolve(const AgentContext& context, TokenBudget& budget) = 0;
};

class MemoryStrategy {
 public:
  virtual ~MemoryStrategy();
  // Recalled memory, most useful first as the strategy sees it; the turn keeps that order.
  virtual Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) = 0;
  // Called once at the end of a successful turn; the turn ignores a failure.
  virtual Task<Result<void>> store(MemoryItem item) = 0;
};

class SkillStrategy {
 public:
  virtual ~SkillStrategy();
  // The skills that apply to this turn.
  virtual Task<Result<std::vector<SkillRef>>> applicable(const AgentContext& context, TokenBudget& budget) = 0;
};

class ToolStrategy {
 public:
  virtual ~ToolStrategy();
  // The tools the model may call in this turn. A call resolves to the first entry whose
  // name equals the call's name, so of two entries with one name the first wins.
  virtual Task<Result<std::vector<ToolRef>>> select(const AgentContext& context, TokenBudget& budget) = 0;
};

class InferenceClient {
 public:
  virtual ~InferenceClient();
  // Whether the client streams its responses; answered at once. The turn never asks.
  virtual bool supports_streaming() const = 0;
  // One model call; the turn builds a fresh request for every iteration.
  virtual Task<Result<InferenceResponse>> complete(InferenceRequest request) = 0;
};

}  // namespace kelvo::agent
