#pragma once
// Reads the JSON lines a headless `claude` prints ("--output-format stream-json"): each line
// by itself, nothing remembered between lines.
#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli::claude {

class ClaudeEventMapper final : public EventMapper {
 public:
  // A blank line gives nothing; a line that is not one JSON value fails (malformed json);
  // every JSON value gives exactly one event.
  MapResult<std::vector<CliEvent>> map_line(std::string_view line) override;
  MapResult<std::vector<CliEvent>> finish() override { return std::vector<CliEvent>{}; }
};

// The event of one parsed line (`text` is the line the value was parsed from, read again
// for repeated keys where a line's lists need that).
CliEvent map_claude_value(const json::Value& value, std::string_view text);

}  // namespace kelvo::coding_cli::claude
