#pragma once
// One agent turn: the strategies are asked for material, the system prompt is packed into
// what is left of the token budget, and the model is called in a loop, running the tools it
// asks for, until it stops asking or the iteration limit is reached. A successful turn
// stores the exchange as an episodic memory item and publishes one "agent_turn" event.
//
// The turn must run inside a runtime: the tool calls of one model response are spawned as
// separate tasks on the executor the turn runs on. Cancelling the turn stops it at its
// current wait and cancels the tool tasks it has started; so does a tool call that fails or
// names an unknown tool, for the other tasks of its response.
#include <cstdint>
#include <memory>
#include <string>

#include "agent/interfaces.hpp"
#include "callable/call_context.hpp"
#include "core/error.hpp"
#include "core/event_bus.hpp"
#include "core/json.hpp"
#include "core/turn.hpp"
#include "runtime/task.hpp"

namespace kelvo::agent {

// What a turn reads of its agent. Immutable once built and shared by every turn running on
// the agent.
struct AgentParts {
  std::string id;
  std::string model;
  // 0 behaves as 1.
  std::uint32_t max_iterations = 8;
  std::shared_ptr<InstructionStrategy> instructions;
  std::shared_ptr<ToolStrategy> tools;
  std::shared_ptr<MemoryStrategy> memory;
  std::shared_ptr<SkillStrategy> skills;
  std::shared_ptr<InferenceClient> inference;
  // Every event of the agent's turns goes here.
  EventBus events;
};

// Runs one turn for `user`. Of `context` only the four budgets are used; the rest is held
// until the turn ends. Only the iteration budget can stop the turn; the token budget limits
// what is packed into the prompt and what is offered to the model as max_tokens.
Task<Result<TurnResult>> run_turn(std::shared_ptr<const AgentParts> agent, std::string user,
                                  callable::CallContext context);

// The process-wide counter that numbers model requests and stored turns, shared by every
// agent: each call answers the current value and advances it atomically. Starts at 0.
std::uint64_t next_turn_number() noexcept;
// "turn-{n}".
std::string turn_name(std::uint64_t n);

// The hash a turn publishes for a tool call's parsed arguments: SipHash-1-3 with the zero
// key over the compact JSON text followed by one 0xFF byte. Arguments that differ only in
// blanks or in the order of object keys hash alike; null hashes the text "null".
std::uint64_t arguments_hash(const json::Value& arguments) noexcept;

}  // namespace kelvo::agent
