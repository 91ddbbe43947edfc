/*
 * Maps the C++ types of the `tool` submodule to Python classes, one ClassTraits specialisation
 * with a static spec() for each. Some types are bound directly, such as ToolDescriptor and
 * ToolReturn; the small structs wrap a value or a handle to give it a class. A source file must
 * see the specialisation before it first uses the traits of that type.
 */
#pragma once
// Class traits of the `tool` submodule shared with other submodules.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tool_call.hpp"
#include "py/frame/class.hpp"
#include "tool/handoff_tool.hpp"
#include "tool/tool.hpp"
#include "tool/tool_call_parser.hpp"
#include "tool/tool_return.hpp"
#include "tool/tool_set.hpp"

namespace kelvo::py {

struct ToolSchemaValue {
  json::Value value;
};
struct ToolSetHandle {
  tool::ToolSetPtr set;
};
// An open parser, or nothing once `finish()` has taken it out.
struct ToolCallParserState {
  std::optional<tool::ToolCallParser> parser;
};
// The shared_ptr makes each Python object a co-owner of the tool.
struct HandoffToolHandle {
  std::shared_ptr<tool::HandoffTool> tool;
};
// ClassTraits is chosen by C++ type, so a bare ToolDescriptor would get the ToolDescriptor class;
// this wrapper gives the same data a second one.
struct RichToolValue {
  tool::ToolDescriptor descriptor;
};
struct PermissionSpecValue {
  std::vector<std::string> depends_on;
  bool requires_explicit_grant = false;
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
template <>
struct ClassTraits<tool::Provider> {
  static ClassSpec spec();
};
// TurnResult.tool_calls hands these out as well as ToolCallParser.finish().
template <>
struct ClassTraits<ParsedToolCall> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<ToolCallParserState> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<HandoffToolHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<RichToolValue> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<tool::ToolControl> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<tool::ToolReturn> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<PermissionSpecValue> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
