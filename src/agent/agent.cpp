/*
 * Assembles agents from a spec and strategy parts and supplies budgets for their turns. make_agent
 * gathers everything into one shared AgentParts, and each turn takes a reference to it, so
 * concurrent turns share the same parts. Budgets travel separately in the call context, which the
 * caller provides for each turn.
 */
#include "agent/agent.hpp"

#include <utility>

namespace kelvo::agent {

Agent::~Agent() = default;

AgentBudgets AgentSpec::default_budgets() const noexcept {
  AgentBudgets budgets;
  budgets.tokens = TokenBudget(token_budget);
  budgets.time = TimeBudget(time_budget_ms);
  budgets.money = MoneyBudget::from_usd(money_budget_usd);
  budgets.iterations = IterationBudget(max_iterations);
  return budgets;
}

Task<Result<TurnResult>> PipelineAgent::run_turn(std::string user, callable::CallContext context) {
  // Not a coroutine itself: the returned task owns a reference to the parts, not to *this.
  return agent::run_turn(parts_, std::move(user), std::move(context));
}

MadeAgent make_agent(AgentSpec spec, std::shared_ptr<InstructionStrategy> instructions,
                     std::shared_ptr<ToolStrategy> tools, std::shared_ptr<MemoryStrategy> memory,
                     std::shared_ptr<SkillStrategy> skills, std::shared_ptr<InferenceClient> inference) {
  MadeAgent made;
  // Copied here because the next use of spec.id moves it into the parts.
  made.id = spec.id;
  auto parts = std::make_shared<AgentParts>();
  parts->id = std::move(spec.id);
  parts->model = std::move(spec.model);
  parts->max_iterations = spec.max_iterations;
  parts->instructions = std::move(instructions);
  parts->tools = std::move(tools);
  parts->memory = std::move(memory);
  parts->skills = std::move(skills);
  parts->inference = std::move(inference);
  // The agent takes the parts as a pointer to const, so every field has to be set before this
  // point.
  made.agent = std::make_shared<PipelineAgent>(std::move(parts));
  return made;
}

callable::CallContext default_turn_context(std::string agent_id) {
  const AgentBudgets defaults = AgentBudgets::defaults();
  callable::CallContext context;
  context.agent_id = std::move(agent_id);
  // Only the id and the four budgets are set; the other context fields keep their default values.
  context.tokens = defaults.tokens;
  context.time = defaults.time;
  context.money = defaults.money;
  context.iterations = defaults.iterations;
  return context;
}

}  // namespace kelvo::agent
