#pragma once
// Class traits of the `tool` submodule shared with other submodules.
#include "py/frame/class.hpp"
#include "tool/tool.hpp"
#include "tool/tool_set.hpp"

namespace kelvo::py {

struct ToolSchemaValue {
  json::Value value;
};
struct ToolSetHandle {
  tool::ToolSetPtr set;
};

template <>
struct ClassTraits<ToolSchemaValue> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<tool::ToolDescriptor> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<ToolSetHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
