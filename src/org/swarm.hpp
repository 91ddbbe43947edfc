#pragma once
// The swarm loop: one callable over a pool of agents that runs the active agent again and
// again, feeding each output back in as the next input, until an output is marked done or
// the step limit is reached.
//
// An output that hands off ({"Command": {"Handoff": {"target": T, ...}}}, the JSON form of a
// handoff tool's result, or the bare {"Handoff": {"target": T, ...}}) makes T the active
// agent for the next step. Every step runs with a copy of the caller's context whose
// iteration and time budgets carry what the earlier steps used, so the caller's caps hold
// for the loop as a whole: a loop that outruns them fails with the budget error.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "callable/callable.hpp"

namespace kelvo::org {

using AgentPool = std::map<std::string, callable::CallablePtr>;

// The handoff target an output names, if any.
std::optional<std::string> handoff_target(const json::Value& output);

// Labelled "swarm:{initial}". max_steps 0 returns the input unchanged; an unknown active
// agent fails with the workflow error "unknown agent: {label}"; an agent's error ends the
// loop unchanged; running out of steps returns the last output.
callable::CallablePtr swarm_loop(std::string initial, std::shared_ptr<const AgentPool> pool, std::uint32_t max_steps);

}  // namespace kelvo::org
