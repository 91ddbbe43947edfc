#pragma once
// Class traits of the `strategy` submodule shared with other submodules: the tool
// references strategies select, and the opaque handles over native strategies that the
// tool, embed and other submodules hand out.
#include <memory>

#include "strategy/interfaces.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

struct ToolStrategyHandle {
  std::shared_ptr<strategy::ToolStrategy> strategy;
};
struct MemoryStrategyHandle {
  std::shared_ptr<strategy::MemoryStrategy> strategy;
};

template <>
struct ClassTraits<strategy::ToolRef> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<ToolStrategyHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<MemoryStrategyHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
