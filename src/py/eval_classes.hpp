#pragma once
// Class traits of the `eval` submodule, for the guest scorer that reads outcome instances.
#include "eval/scorer.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

template <>
struct ClassTraits<eval::ScorerOutcome> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
