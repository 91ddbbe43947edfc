#pragma once
// The model interface an agent turn calls, and the records it trades with it. The
// strategies the turn consults are the strategy component's (strategy/interfaces.hpp); the
// agent names them under its own namespace as well.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/agent_context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/tool_call.hpp"
#include "core/usage.hpp"
#include "runtime/task.hpp"
#include "strategy/interfaces.hpp"

namespace kelvo::agent {

using strategy::InstructionStrategy;
using strategy::MemoryStrategy;
using strategy::RenderedInstructions;
using strategy::SkillRef;
using strategy::SkillStrategy;
using strategy::ToolRef;
using strategy::ToolStrategy;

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

class InferenceClient {
 public:
  virtual ~InferenceClient();
  // Whether the client streams its responses; answered at once. The turn never asks.
  virtual bool supports_streaming() const = 0;
  // One model call; the turn builds a fresh request for every iteration.
  virtual Task<Result<InferenceResponse>> complete(InferenceRequest request) = 0;
};

}  // namespace kelvo::agent
