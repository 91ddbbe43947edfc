#pragma once
// The Python `Callable` class: a shared handle to any native callable. Other submodules hand
// callables out (ToolRef.handle, retrievers, harnesses) and take them in (HandoffTool).
#include <optional>

#include "callable/callable.hpp"
#include "callable/pipeline.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

struct CallableHandle {
  callable::CallablePtr callable;
};

template <>
struct ClassTraits<CallableHandle> {
  static ClassSpec spec();
};

// The Python `Pipeline` builder: holds the native pipeline until `build()` hands it out as a
// `Callable`, after which it is empty and refuses every method.
struct PipelineHandle {
  std::optional<callable::Pipeline> builder;
};

template <>
struct ClassTraits<PipelineHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
