#pragma once
// The exchangeable strategies an agent turn calls, and the records it trades with them.
//
// Every strategy is an abstract class held by std::shared_ptr and shared between threads:
// any operation may be called from any worker thread, several turns of one agent may run
// at once, and retrieve, applicable and select of one turn are in progress together.
// Implementations that keep state guard it themselves.
//
// Operations that take a budget take the caller's TokenBudget by reference: a strategy may
// consume or reserve from it to account for what it produces, and the caller measures the
// reduction afterwards; a strategy that leaves it alone is charged nothing. The returned
// Task is lazy, so the context and budget passed by reference must stay alive until it has
// been awaited to completion.
//
// Failures are reported with the kind that names them (Strategy, Memory, ...); the turn
// passes them on unchanged.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "callable/callable.hpp"
#include "core/agent_context.hpp"
#include "core/budget.hpp"
#include "core/error.hpp"
#include "core/memory_item.hpp"
#include "runtime/task.hpp"

namespace kelvo::strategy {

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

}  // namespace kelvo::strategy
