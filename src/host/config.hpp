#pragma once
// The host configuration, config.yaml under the root: the default agent and model and the
// model providers. Every key the host does not interpret is kept (in `extra`) so that a
// load followed by to_yaml_string() loses nothing but comments and key order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "host/error.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

struct ProviderConfig {
  std::string name;
  std::string kind;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  json::Value extra = json::Value::object();

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct HostConfig {
  HostPaths paths;
  std::uint32_t version = 1;
  std::optional<std::string> default_agent;
  std::optional<std::string> default_model;
  std::map<std::string, ProviderConfig> providers;
  json::Value extra = json::Value::object();

  explicit HostConfig(HostPaths p) : paths(std::move(p)) {}

  // <root>/config.yaml of the tilde-expanded root; the defaults when it is not a regular file
  // or holds an empty document.
  static Result<HostConfig> load(const std::filesystem::path& root);
  static Result<HostConfig> load_default();
  // YAML text that load() reads back as an equal configuration.
  Result<std::string> to_yaml_string() const;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

}  // namespace kelvo::host
