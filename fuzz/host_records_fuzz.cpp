// Any byte string as a host record file: an event-log line, a cached artifact, an MCP server
// description. Reading never crashes or hangs; an event line or an artifact that reads
// writes back as text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "host/artifact_cache.hpp"
#include "host/event_log.hpp"
#include "host/mcp.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto rec = host::parse_event_line(text)) {
    auto again = host::parse_event_line(host::event_line(*rec));
    check(again && again->ts_ms == rec->ts_ms && again->kind == rec->kind && again->agent_id == rec->agent_id &&
          json::strict_equal(again->payload, rec->payload));
  }

  if (auto art = host::parse_artifact(text)) {
    if (!art->path || text::is_valid_utf8(art->path->native())) {
      auto again = host::parse_artifact(host::artifact_text(*art));
      check(again && again->kind == art->kind && again->id == art->id && again->version == art->version &&
            again->cached_at_ms == art->cached_at_ms && json::strict_equal(again->payload, art->payload));
    }
  }

  (void)host::parse_mcp_server(text);
  return 0;
}
