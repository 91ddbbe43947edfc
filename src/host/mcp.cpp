/*
 * Loads MCP server descriptions from YAML and answers tool calls through an installed handler. The
 * loader lists a folder, parses each matching file through the record readers below and sorts the
 * result. A bridge then holds one configuration, and set_mock and call meet in its mutex-guarded
 * slot.
 */
#include "host/mcp.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/yaml.hpp"
#include "host/files.hpp"

namespace kelvo::record {
template <>
struct Read<host::MCPToolSpec> {
  static Result<host::MCPToolSpec> read(const Node& node) {
    // The field table is built once, on the first read, and reused by later ones.
    static const auto fields = Fields<host::MCPToolSpec>("struct MCPToolSpec")
                                   .required("name", &host::MCPToolSpec::name)
                                   .defaulted("description", &host::MCPToolSpec::description)
                                   .defaulted("schema", &host::MCPToolSpec::schema);
    return fields.read(node);
  }
};
template <>
struct Read<host::MCPServerConfig> {
  static Result<host::MCPServerConfig> read(const Node& node) {
    static const auto fields = Fields<host::MCPServerConfig>("struct MCPServerConfig")
                                   .required("id", &host::MCPServerConfig::id)
                                   .required("command", &host::MCPServerConfig::command)
                                   .defaulted("env", &host::MCPServerConfig::env)
                                   .defaulted("tools", &host::MCPServerConfig::tools);
    return fields.read(node);
  }
};
}  // namespace kelvo::record

namespace kelvo::host {

// The error here knows no file; load_mcp_servers adds the path.
json::Result<MCPServerConfig> parse_mcp_server(std::string_view yaml_text) {
  auto doc = yaml::parse_document(yaml_text);
  if (!doc) return doc.error();
  return record::read<MCPServerConfig>(*doc);
}

Result<std::vector<MCPServerConfig>> load_mcp_servers(const std::filesystem::path& dir) {
  std::vector<MCPServerConfig> out;
  auto entries = list_dir_if_dir(dir);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    const auto ext = e.extension();
    if (ext != "yaml" && ext != "yml") continue;
    auto text = read_text(e.path);
    if (!text) return text.error();
    auto server = parse_mcp_server(*text);
    if (!server) return HostError::yaml(e.path, server.error().to_string());
    out.push_back(std::move(*server));
  }
  // Duplicate ids are kept, in the order the folder listing gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const MCPServerConfig& a, const MCPServerConfig& b) { return a.id < b.id; });
  return out;
}

// The slot is held by shared pointer, so copies of a bridge share one handler and set_mock can be
// const.
McpBridge::McpBridge(MCPServerConfig config) : config_(std::move(config)), slot_(std::make_shared<Slot>()) {}

void McpBridge::set_mock(McpMockHandler handler) const {
  McpMockHandler previous;
  {
    std::lock_guard lock(slot_->m);
    previous = std::exchange(slot_->handler, std::move(handler));
  }
  // `previous` goes here, outside the lock: releasing it may run arbitrary code.
}

// The arguments are taken by value so that they live in the coroutine's own frame. The body reads
// slot_ and config_ through the bridge, which must still exist when it runs.
Task<Result<json::Value>> McpBridge::call(std::string name, json::Value args) const {
  McpMockHandler handler;
  {
    std::lock_guard lock(slot_->m);
    // This copy keeps the handler alive until its answer has been awaited, even if set_mock
    // replaces it meanwhile. The lock ends before the await, since a suspended coroutine could
    // resume on another thread.
    handler = slot_->handler;
  }
  if (!handler)
    co_return HostError::message(
        HostErrorKind::Mcp,
        fmt::format("M8 ships only a stub transport — no mock handler installed for `{}` (call={})", config_.id, name));
  auto answer = (*handler)(std::move(name), std::move(args));
  co_return co_await std::move(answer);
}

}  // namespace kelvo::host
