// Feeds arbitrary program output, line by line, to the three vendor output mappers, as a
// headless run does (a line that is not UTF-8 never reaches them). Any outcome is fine as
// long as nothing crashes and the mappers keep their promises: at most one event per line,
// the Codex mapper never fails, and every event has a JSON form that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coding_cli_vendor_antigravity/mapper.hpp"
#include "coding_cli_vendor_claude/mapper.hpp"
#include "coding_cli_vendor_codex/mapper.hpp"
#include "core/text.hpp"

namespace {

using namespace kelvo::coding_cli;

void check_events(const MapResult<std::vector<CliEvent>>& r, bool may_fail) {
  if (!r) {
    if (!may_fail) std::abort();
    if (r.error().to_string().rfind("malformed json: ", 0) != 0) std::abort();
    return;
  }
  if (r->size() > 1) std::abort();
  for (const auto& e : *r) {
    auto text = kelvo::json::dump(event_to_json(e));
    if (!kelvo::json::parse(text)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  claude::ClaudeEventMapper claude;
  codex::CodexEventMapper codex;
  antigravity::AntigravityEventMapper antigravity;
  while (true) {
    auto nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    if (!kelvo::text::is_valid_utf8(line)) line = {};
    check_events(claude.map_line(line), true);
    check_events(codex.map_line(line), false);
    check_events(antigravity.map_line(line), true);
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  if (!claude.finish() || !codex.finish() || !antigravity.finish()) std::abort();
  return 0;
}
