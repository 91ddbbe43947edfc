/*
 * Collects streamed fragments of tool calls into whole calls. feed picks the reader for the
 * provider's delta shape; both readers find the call by index in the shared map and write into it,
 * and finish empties that map into a list. Fragments must be fed in arrival order, because text is
 * joined by appending.
 */
#include "tool/tool_call_parser.hpp"

#include <optional>

namespace kelvo::tool {
namespace {

// The "index" member of `object` as a map key, or nothing when it is absent or not a
// non-negative integer. Numbers written with a fraction or an exponent are read as doubles,
// so 1.0 and 1e0 are refused here as they should be.
std::optional<std::uint32_t> index_of(const json::Value& object) {
  auto it = object.find("index");
  if (it == object.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer also holds for unsigned values. The
  // cast keeps the low 32 bits, so 4294967297 selects the same call as 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
  }
  return std::nullopt;
}

// The result points into object and is valid only while that value lives unchanged. A member of
// another type counts as absent, so callers skip it instead of failing.
const std::string* string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const json::Value* object_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool has_type(const json::Value& object, std::string_view type) {
  const std::string* found = string_member(object, "type");
  return found != nullptr && *found == type;
}

}  // namespace

std::string_view provider_name(Provider provider) noexcept {
  return provider == Provider::OpenAi ? "openai" : "anthropic";
}

Result<void> ToolCallParser::feed(const json::Value& delta) {
  return provider_ == Provider::OpenAi ? feed_openai(delta) : feed_anthropic(delta);
}

Result<void> ToolCallParser::feed_openai(const json::Value& delta) {
  if (!delta.is_object()) return AgentError::tool("openai: missing tool_calls");
  auto calls = delta.find("tool_calls");
  if (calls == delta.end() || !calls->is_array()) return AgentError::tool("openai: missing tool_calls");
  for (const auto& element : *calls) {
    std::optional<std::uint32_t> index;
    // An element that is not an object leaves index empty and fails with the same error as a
    // missing index.
    if (element.is_object()) index = index_of(element);
    if (!index) return AgentError::tool("openai: tool_call missing index");
    // The first sight of an index creates a call with empty strings; later deltas with that index
    // reach the same entry.
    PartialToolCall& call = calls_[*index];
    if (const std::string* id = string_member(element, "id")) call.id = *id;
    if (const json::Value* function = object_member(element, "function")) {
      // Name and arguments grow by appending while the id is replaced: arguments of {"a" followed
      // by :1} become {"a":1}. A repeated id therefore does no harm.
      if (const std::string* name = string_member(*function, "name")) call.name += *name;
      if (const std::string* arguments = string_member(*function, "arguments")) call.arguments += *arguments;
    }
  }
  return {};
}

Result<void> ToolCallParser::feed_anthropic(const json::Value& delta) {
  std::optional<std::uint32_t> index;
  if (delta.is_object()) index = index_of(delta);
  if (!index) return AgentError::tool("anthropic: delta missing index");
  PartialToolCall& call = calls_[*index];
  if (const json::Value* block = object_member(delta, "content_block"); block != nullptr && has_type(*block, "tool_use")) {
    if (const std::string* id = string_member(*block, "id")) call.id = *id;
    if (const std::string* name = string_member(*block, "name")) call.name = *name;
    // A null or empty input leaves the arguments alone. Storing {} here would make a later
    // fragment {"a":1} end up as {}{"a":1}, which is not valid JSON. A non-empty input replaces
    // what was collected so far.
    if (auto input = block->find("input"); input != block->end() && !input->is_null() &&
                                           !(input->is_object() && input->empty())) {
      call.arguments = json::dump(*input);
    }
  }
  if (const json::Value* part = object_member(delta, "delta"); part != nullptr && has_type(*part, "input_json_delta")) {
    if (const std::string* fragment = string_member(*part, "partial_json")) call.arguments += *fragment;
  }
  return {};
}

// Callable only on an rvalue, since the strings are moved out. Indices only set the order and are
// not returned: calls at 0 and 2 become elements 0 and 1.
std::vector<ParsedToolCall> ToolCallParser::finish() && {
  std::vector<ParsedToolCall> out;
  out.reserve(calls_.size());
  for (auto& [index, call] : calls_) {
    out.push_back(ParsedToolCall{std::move(call.id), std::move(call.name), std::move(call.arguments)});
  }
  calls_.clear();
  return out;
}

}  // namespace kelvo::tool
