/*
 * Runs agents from a pool in turn, passing each output on as the next input. Each pass looks up
 * the active label, charges the budgets, awaits the agent, and then either stops on a done output
 * or follows a handoff. The active label and the budget bookkeeping are local to one call, so
 * concurrent calls of the same swarm share just its constant settings.
 */
#include "org/swarm.hpp"

#include <fmt/format.h>

#include "core/time.hpp"
#include "org/unit.hpp"

namespace kelvo::org {
namespace {

// The result points into v and is valid only while v is left unchanged.
const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Only the JSON boolean true counts; 1 or "true" does not end the loop.
bool is_done(const json::Value& output) {
  const json::Value* done = member(output, "done");
  return done && done->is_boolean() && done->get<bool>();
}

struct Swarm {
  std::string initial;
  std::shared_ptr<const AgentPool> pool;
  std::uint32_t max_steps = 0;
  std::string label;
};

Task<Result<json::Value>> run_swarm(std::shared_ptr<const Swarm> swarm, json::Value input, callable::CallContext ctx) {
  // Comes before any lookup, so even an unknown initial agent is no error here.
  if (swarm->max_steps == 0) co_return input;
  ActiveAgent active(swarm->initial);
  json::Value current = std::move(input);
  const auto started = time::monotonic_now();
  IterationBudget iterations = ctx.iterations;
  for (std::uint32_t step = 0; step < swarm->max_steps; ++step) {
    const std::string label = active.get();
    auto found = swarm->pool->find(label);
    if (found == swarm->pool->end()) co_return AgentError::workflow(fmt::format("unknown agent: {}", label));

    if (auto spent = iterations.consume_one(); !spent) co_return spent.error();
    const std::uint64_t elapsed = time::elapsed_ms(started);
    // The first step skips this check, so one agent runs even when no time remains.
    if (step > 0 && elapsed >= ctx.time.remaining_ms) co_return AgentError::budget("time");
    callable::CallContext step_ctx = ctx;
    step_ctx.iterations = iterations;
    // ctx keeps the original allowance and elapsed counts from the loop's start, so nothing is
    // deducted twice: 1000 ms less 400 gives 600. The comparison keeps the unsigned subtraction
    // from wrapping.
    step_ctx.time.remaining_ms = ctx.time.remaining_ms > elapsed ? ctx.time.remaining_ms - elapsed : 0;

    callable::CallablePtr agent = found->second;
    auto calling = agent->call(std::move(current), std::move(step_ctx));
    Result<json::Value> output = co_await std::move(calling);
    if (!output) co_return output.error();
    current = std::move(*output);
    // Done wins over a handoff in the same output.
    if (is_done(current)) co_return current;
    // The target is not checked until the next pass, so an unknown one named in the last step
    // causes no error.
    if (auto target = handoff_target(current)) active.set(std::move(*target));
  }
  co_return current;
}

class SwarmCallable final : public callable::Callable {
 public:
  explicit SwarmCallable(std::shared_ptr<const Swarm> swarm) : swarm_(std::move(swarm)) {}
  Task<Result<json::Value>> call(json::Value input, callable::CallContext ctx) override {
    return run_swarm(swarm_, std::move(input), std::move(ctx));
  }
  const std::string& label() const override { return swarm_->label; }

 private:
  std::shared_ptr<const Swarm> swarm_;
};

}  // namespace

std::optional<std::string> handoff_target(const json::Value& output) {
  const json::Value* handoff = member(output, "Handoff");
  // When "Command" is present it alone decides: without a "Handoff" inside it, a bare one beside
  // it is ignored.
  if (const json::Value* command = member(output, "Command")) handoff = member(*command, "Handoff");
  if (!handoff) return std::nullopt;
  const json::Value* target = member(*handoff, "target");
  if (!target || !target->is_string()) return std::nullopt;
  return target->get<std::string>();
}

callable::CallablePtr swarm_loop(std::string initial, std::shared_ptr<const AgentPool> pool, std::uint32_t max_steps) {
  auto swarm = std::make_shared<Swarm>();
  swarm->label = "swarm:" + initial;
  swarm->initial = std::move(initial);
  // A null pool becomes an empty one, so the first step reports an unknown agent.
  swarm->pool = pool ? std::move(pool) : std::make_shared<const AgentPool>();
  swarm->max_steps = max_steps;
  return std::make_shared<SwarmCallable>(std::move(swarm));
}

}  // namespace kelvo::org
