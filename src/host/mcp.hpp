#pragma once
// MCP tool-server descriptions, read from the YAML files of a folder (the host's mcp/), and
// the bridge that stands for one configured server. The bridge has no transport of its own:
// calls are answered by a mock handler the caller installs; without one every call fails
// with a fixed message. No process is started.
//
//   auto servers = load_mcp_servers(host.mcp_dir());    // sorted by id
//   McpBridge bridge(servers->front());
//   bridge.set_mock(handler);
//   auto out = co_await bridge.call("search", args);    // the handler's answer
//
// The handler slot's mutex is held only to replace or copy the handler, never while it runs.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::host {

struct MCPToolSpec {
  std::string name;
  std::string description;
  json::Value schema;  // null by default
};

struct MCPServerConfig {
  std::string id;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::vector<MCPToolSpec> tools;
};

// Thread-safe: concurrent calls may run one handler at the same time. Asynchronous, so that a
// handler written in Python can run where Python code runs, not on the calling worker.
using McpMockHandler = std::shared_ptr<const std::function<Task<Result<json::Value>>(std::string, json::Value)>>;

// One YAML document holding one server mapping ("missing field `{}`", "duplicate field `{}`").
json::Result<MCPServerConfig> parse_mcp_server(std::string_view yaml_text);
// The servers of every *.yaml / *.yml file of `dir`, sorted by id (stable); a missing folder
// is empty; the first unreadable or invalid file fails the whole load.
Result<std::vector<MCPServerConfig>> load_mcp_servers(const std::filesystem::path& dir);

class McpBridge {
 public:
  explicit McpBridge(MCPServerConfig config);

  const MCPServerConfig& config() const noexcept { return config_; }
  const std::vector<MCPToolSpec>& tools() const noexcept { return config_.tools; }

  // Replaces the handler; the earlier one is released after the slot's mutex is.
  void set_mock(McpMockHandler handler) const;
  // The handler's answer, unchanged; without a handler the stub-transport error. The tool
  // name is not checked against the configured tools.
  Task<Result<json::Value>> call(std::string name, json::Value args) const;

 private:
  struct Slot {
    std::mutex m;
    McpMockHandler handler;
  };
  MCPServerConfig config_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace kelvo::host
