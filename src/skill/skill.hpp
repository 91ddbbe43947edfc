#pragma once
// Skills: named know-how an agent can bring into a turn, and the versioned sets they come in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/memory_item.hpp"
#include "core/semver.hpp"
#include "strategy/interfaces.hpp"

namespace kelvo::skill {

struct Skill {
  SkillId id;
  // Human-readable; the key under which keyword overrides find the skill.
  std::string name;
  // Text the skill contributes to the instructions.
  std::string instruction_fragment;
  // Tools the skill brings along; carried, not read by the strategies here.
  std::vector<std::string> tool_overlay;
  // Memory the skill is bound to; carried, not read by the strategies here.
  std::optional<MemoryNamespace> memory_namespace;
  // Trigger words; a skill without any is never selected by keyword.
  std::vector<std::string> keywords;
  // Higher wins.
  std::uint8_t priority = 5;
};

struct SkillSet {
  std::string id;
  semver::Version version;
  std::vector<Skill> skills;

  std::size_t size() const noexcept { return skills.size(); }
};

// The reference a strategy reports for a skill: its id, name and priority.
strategy::SkillRef skill_ref(const Skill& skill);

}  // namespace kelvo::skill
