#pragma once
// Reads what a headless `codex` prints: JSON objects become events, and every line that is
// not a JSON object or array (or does not parse) is assistant text of its own.
#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli::codex {

class CodexEventMapper final : public EventMapper {
 public:
  // Never fails; at most one event per line.
  MapResult<std::vector<CliEvent>> map_line(std::string_view line) override;
  MapResult<std::vector<CliEvent>> finish() override { return std::vector<CliEvent>{}; }
};

}  // namespace kelvo::coding_cli::codex
