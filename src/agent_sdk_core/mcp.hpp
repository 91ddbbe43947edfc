#pragma once
// MCP servers offered to an agent SDK: a child process (stdio), a server reached over SSE or
// streamable HTTP, or one the backend provides in its own process. Read from JSON tagged by
// "transport" (or its variant number, or the array form with the tag first); written with
// every field, keys in byte order.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::agent_sdk {

struct McpStdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const McpStdio&, const McpStdio&) = default;
};
struct McpSse {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const McpSse&, const McpSse&) = default;
};
struct McpHttp {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const McpHttp&, const McpHttp&) = default;
};
struct McpInProcess {
  std::string name;
  friend bool operator==(const McpInProcess&, const McpInProcess&) = default;
};

using McpServerConfig = std::variant<McpStdio, McpSse, McpHttp, McpInProcess>;

// {"args", "command", "env", "transport": "stdio"}, {"headers", "transport", "url"},
// {"name", "transport": "in_process"}.
json::Value mcp_server_to_json(const McpServerConfig& server);

}  // namespace kelvo::agent_sdk

namespace kelvo::record {
template <>
struct Read<agent_sdk::McpServerConfig> {
  static Result<agent_sdk::McpServerConfig> read(const Node& node);
};
}  // namespace kelvo::record
