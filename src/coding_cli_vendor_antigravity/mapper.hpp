#pragma once
// Reads the JSON lines a headless Antigravity program prints: one event per line, nothing
// remembered between lines.
#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli::antigravity {

class AntigravityEventMapper final : public EventMapper {
 public:
  // A blank line gives nothing; a line that is not one JSON value fails (malformed json).
  MapResult<std::vector<CliEvent>> map_line(std::string_view line) override;
  MapResult<std::vector<CliEvent>> finish() override { return std::vector<CliEvent>{}; }
};

}  // namespace kelvo::coding_cli::antigravity
