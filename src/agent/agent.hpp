#pragma once
// An agent: its AgentSpec plus the five exchangeable parts, shared by every turn that
// runs on it.
#include <cstdint>
#include <memory>
#include <string>

#include "agent/interfaces.hpp"
#include "agent/turn.hpp"
#include "callable/call_context.hpp"
#include "core/budget.hpp"
#include "core/error.hpp"
#include "core/event_bus.hpp"
#include "core/turn.hpp"
#include "runtime/task.hpp"

namespace kelvo::agent {

// What an agent is made from. Nothing is validated: an empty id or model, a zero budget or a
// negative money amount are kept as given.
struct AgentSpec {
  std::string id;
  std::string model;
  std::uint32_t max_iterations = 8;
  std::uint32_t token_budget = 8000;
  std::uint64_t time_budget_ms = 60000;
  double money_budget_usd = 1.0;

  // token_budget tokens with none reserved, time_budget_ms, the money converted to micro-USD
  // by truncation (saturating; negative and NaN give 0) and max_iterations iterations.
  AgentBudgets default_budgets() const noexcept;
};

// The interface through which an agent is used.
class Agent {
 public:
  virtual ~Agent();
  // Runs one turn. Of `context` only the four budgets are used; the task holds the rest
  // until the turn ends. The task must run inside a runtime (tool calls are spawned on its
  // executor).
  virtual Task<Result<TurnResult>> run_turn(std::string user, callable::CallContext context) = 0;
};

// The agent make_agent builds: immutable, shared between concurrent turns. A running turn
// holds its own reference to the agent's parts, so it outlives a dropped handle.
class PipelineAgent final : public Agent {
 public:
  explicit PipelineAgent(std::shared_ptr<const AgentParts> parts) : parts_(std::move(parts)) {}

  Task<Result<TurnResult>> run_turn(std::string user, callable::CallContext context) override;

  const std::string& id() const noexcept { return parts_->id; }
  const std::string& model() const noexcept { return parts_->model; }
  std::uint32_t max_iterations() const noexcept { return parts_->max_iterations; }
  // The agent's private bus; subscribe to it to observe the turns' events.
  const EventBus& events() const noexcept { return parts_->events; }

 private:
  std::shared_ptr<const AgentParts> parts_;
};

struct MadeAgent {
  std::shared_ptr<PipelineAgent> agent;
  // A copy of the AgentSpec id.
  std::string id;
};

// Keeps the AgentSpec id, model and max_iterations and the five handles, and gives the agent a
// new event bus of its own. An agent has no persona: what the system prompt says about who
// the agent is comes from its instruction strategy. The AgentSpec's budget fields are not
// kept: a turn's budgets come from its caller. Never fails.
MadeAgent make_agent(AgentSpec spec, std::shared_ptr<InstructionStrategy> instructions,
                     std::shared_ptr<ToolStrategy> tools, std::shared_ptr<MemoryStrategy> memory,
                     std::shared_ptr<SkillStrategy> skills, std::shared_ptr<InferenceClient> inference);

// The context a caller without budgets of its own runs a turn with: the agent's id, no
// trace, no extensions and the AgentBudgets defaults (8000 tokens, 60000 ms, 1,000,000
// micro-USD, 8 iterations), whatever the agent's AgentSpec says.
callable::CallContext default_turn_context(std::string agent_id);

}  // namespace kelvo::agent
