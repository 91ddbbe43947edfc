// Any byte string as the JSON of an agent-SDK record: a run request, a session spec, a
// backend message, an MCP server, an AgentSdkHarnessSpec. Reading never crashes or hangs;
// options that read write back as JSON that reads to the same options, and a server that
// reads writes back to the same server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_sdk_core/mcp.hpp"
#include "agent_sdk_core/message.hpp"
#include "agent_sdk_core/options.hpp"
#include "agent_sdk_harness/spec.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse_document(text);
  if (!doc) return 0;
  record::Node node(*doc);

  (void)agent_sdk::read_query_request(node);
  if (auto spec = agent_sdk::read_session_spec(node)) {
    if (auto written = agent_sdk::serialize_options(spec->options)) {
      auto again = agent_sdk::read_session_spec(*written);
      check(again && again->options == spec->options);
    }
  }
  (void)agent_sdk::read_message(node);
  (void)agent_sdk::read_harness_spec(node);
  if (auto server = record::read<agent_sdk::McpServerConfig>(node)) {
    auto again = record::read<agent_sdk::McpServerConfig>(agent_sdk::mcp_server_to_json(*server));
    check(again && *again == *server);
  }
  return 0;
}
