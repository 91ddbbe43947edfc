/*
 * Converts MCP server descriptions to JSON and back. Writing picks the branch by the alternative
 * the variant holds and stores its name under "transport"; reading uses that tag to choose the
 * field table. The two directions share nothing but the spelling of tags and keys, so a renamed
 * key or a new transport has to be changed in both.
 */
#include "agent_sdk_core/mcp.hpp"

namespace kelvo::agent_sdk {

namespace {

json::Value string_map(const std::map<std::string, std::string>& m) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

json::Value mcp_server_to_json(const McpServerConfig& server) {
  json::Value out = json::Value::object();
  if (const auto* s = std::get_if<McpStdio>(&server)) {
    out["transport"] = "stdio";
    out["command"] = s->command;
    out["args"] = s->args;
    out["env"] = string_map(s->env);
  } else if (const auto* s = std::get_if<McpSse>(&server)) {
    out["transport"] = "sse";
    out["url"] = s->url;
    out["headers"] = string_map(s->headers);
  } else if (const auto* s = std::get_if<McpHttp>(&server)) {
    out["transport"] = "http";
    out["url"] = s->url;
    out["headers"] = string_map(s->headers);
  } else {
    // The three tests above leave McpInProcess as the remaining alternative. A fifth alternative
    // added to the variant would also end up here, and std::get would throw
    // std::bad_variant_access.
    out["transport"] = "in_process";
    out["name"] = std::get<McpInProcess>(server).name;
  }
  return out;
}

}  // namespace kelvo::agent_sdk

namespace kelvo::record {

Result<agent_sdk::McpServerConfig> Read<agent_sdk::McpServerConfig>::read(const Node& node) {
  using namespace agent_sdk;
  // Built on the first call and shared by later ones. {"transport": "stdio", "command": "x"} reads
  // with empty args and env, while leaving out command is an error.
  static const auto tagged =
      Tagged<McpServerConfig>("McpServerConfig", "transport")
          .variant("stdio", Fields<McpStdio>("struct variant McpServerConfig::Stdio")
                                .required("command", &McpStdio::command)
                                .defaulted("args", &McpStdio::args)
                                .defaulted("env", &McpStdio::env))
          .variant("sse", Fields<McpSse>("struct variant McpServerConfig::Sse")
                              .required("url", &McpSse::url)
                              .defaulted("headers", &McpSse::headers))
          .variant("http", Fields<McpHttp>("struct variant McpServerConfig::Http")
                               .required("url", &McpHttp::url)
                               .defaulted("headers", &McpHttp::headers))
          .variant("in_process", Fields<McpInProcess>("struct variant McpServerConfig::InProcess")
                                     .required("name", &McpInProcess::name))
          .accept_index();
  return tagged.read(node);
}

}  // namespace kelvo::record
