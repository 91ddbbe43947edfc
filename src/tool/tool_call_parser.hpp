#pragma once
// Assembly of streamed tool calls into complete ParsedToolCalls.
//
// A model service streams a tool call in pieces (its id and name in one chunk, its JSON
// arguments as a run of text fragments) interleaved with the pieces of other calls, told
// apart by an index. The parser takes the already-decoded delta objects one at a time and
// keeps one partial call per index. It never checks that the collected arguments form valid
// JSON; that happens when the call's arguments are read.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/tool_call.hpp"

namespace kelvo::tool {

// Which delta shape a parser reads.
enum class Provider : std::uint8_t {
  OpenAi,     // chat-completion "tool_calls" deltas
  Anthropic,  // messages "content_block" events
};

// "openai" or "anthropic".
std::string_view provider_name(Provider provider) noexcept;

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  friend bool operator==(const PartialToolCall&, const PartialToolCall&) = default;
};

class ToolCallParser {
 public:
  explicit ToolCallParser(Provider provider) : provider_(provider) {}

  Provider provider() const noexcept { return provider_; }

  // Applies one delta. Fails with a Tool error ("openai: missing tool_calls", "openai:
  // tool_call missing index", "anthropic: delta missing index"); what was applied before the
  // failure stays applied and the parser stays usable.
  //
  // An index is an "index" member holding a non-negative integer written without fraction or
  // exponent; calls are keyed by its low 32 bits.
  Result<void> feed(const json::Value& delta);

  // The calls in ascending index order; strings never set are empty.
  std::vector<ParsedToolCall> finish() &&;

  const std::map<std::uint32_t, PartialToolCall>& partials() const noexcept { return calls_; }

 private:
  Result<void> feed_openai(const json::Value& delta);
  Result<void> feed_anthropic(const json::Value& delta);

  Provider provider_;
  std::map<std::uint32_t, PartialToolCall> calls_;
};

}  // namespace kelvo::tool
