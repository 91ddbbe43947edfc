#pragma once
// Python objects serving as the strategies an agent turn consults. Every failure is a
// Strategy error "guest {component} {key}: {text}".
#include <memory>
#include <string>

#include "strategy/interfaces.hpp"
#include "persona/persona.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class GuestInstructionAdapter final : public strategy::InstructionStrategy {
 public:
  GuestInstructionAdapter(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  Task<Result<strategy::RenderedInstructions>> resolve(const AgentContext& context, TokenBudget& budget) override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  GuestTarget target_;
};

class GuestSkillStrategyAdapter final : public strategy::SkillStrategy {
 public:
  GuestSkillStrategyAdapter(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  Task<Result<std::vector<strategy::SkillRef>>> applicable(const AgentContext& context, TokenBudget& budget) override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  GuestTarget target_;
};

class GuestMemoryStrategyAdapter final : public strategy::MemoryStrategy {
 public:
  GuestMemoryStrategyAdapter(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) override;
  Task<Result<void>> store(MemoryItem item) override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  GuestTarget target_;
};

class GuestPersonaAdapter final : public persona::PersonaStrategy {
 public:
  GuestPersonaAdapter(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  // The result is read strictly as a RenderedPersona record.
  Task<Result<persona::RenderedPersona>> resolve(const AgentContext& context, TokenBudget& budget) override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  GuestTarget target_;
};

// The resolvers of Agent.from_spec and the build_guest_* functions. Each looks up exactly
// one kind; KeyError "no {what} registered with key {key}" (GIL, throws PyErrorSet).
std::shared_ptr<GuestInstructionAdapter> guest_instruction_for_key(const std::string& key);
std::shared_ptr<GuestSkillStrategyAdapter> guest_skill_strategy_for_key(const std::string& key);
std::shared_ptr<GuestMemoryStrategyAdapter> guest_memory_strategy_for_key(const std::string& key);
std::shared_ptr<GuestPersonaAdapter> guest_persona_for_key(const std::string& key);

// Lenient readings of guest results. Integers beyond the field saturate at its maximum
// rather than wrapping, so an oversized estimate never reads as a small one.
std::uint32_t read_u32_or(const json::Value& obj, const char* name, std::uint32_t fallback);
std::uint8_t read_u8_or(const json::Value& obj, const char* name, std::uint8_t fallback);

}  // namespace kelvo::py::guest
