#pragma once
// Class traits of the `skill` submodule shared with other submodules.
#include "py/frame/class.hpp"
#include "skill/skill.hpp"

namespace kelvo::py {

template <>
struct ClassTraits<skill::Skill> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<skill::SkillSet> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
