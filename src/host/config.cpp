/*
 * Turns the YAML configuration into a HostConfig and back. load sorts each top-level entry into a
 * field, the provider map or `extra`, and read_provider does the same one level down for a single
 * provider. The first error ends the load, so a caller gets a whole configuration or none.
 * to_yaml_string goes the other way, leaving out unset fields and an empty provider map.
 */
#include "host/config.hpp"

#include <limits>

#include <fmt/format.h>

#include "host/files.hpp"
#include "host/markdown.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type look the same to the caller. So `kind: 5` fails in
// read_provider as a missing string, while `base_url: 5` simply reads as unset.
std::optional<std::string> string_at(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<ProviderConfig> read_provider(const json::Document& doc, const std::string& name, const json::Value& value) {
  if (!value.is_object()) return HostError::config(fmt::format("provider `{}` must be a mapping", name));
  json::Value entries = string_keyed(doc, value);
  auto kind = string_at(entries, "kind");
  if (!kind) return HostError::config(fmt::format("provider `{}` is missing a string `kind`", name));
  ProviderConfig p{name, std::move(*kind), string_at(entries, "api_key_env"), string_at(entries, "base_url"),
                   json::Value::object()};
  for (auto& [key, v] : entries.items()) {
    // The three keys with fields of their own must stay out of `extra`: to_yaml_string writes
    // `extra` after the fields, and a repeated key would overwrite them.
    if (key != "kind" && key != "api_key_env" && key != "base_url") p.extra[key] = v;
  }
  return p;
}

}  // namespace

Result<HostConfig> HostConfig::load(const fs::path& root) {
  HostConfig config{HostPaths(root)};
  fs::path file = config.paths.config_yaml();
  auto text = read_text_if_file(file);
  if (!text) return text.error();
  if (!*text) return config;
  auto doc = read_yaml(**text, file);
  if (!doc) return doc.error();
  const json::Value& top = doc->root();
  if (top.is_null()) return config;
  if (!top.is_object()) {
    return HostError::config(fmt::format("{}: top-level must be a YAML mapping", display_path(file)));
  }
  const json::Value entries = string_keyed(*doc, top);
  for (const auto& [key, value] : entries.items()) {
    if (key == "default_agent" || key == "default_model") {
      auto& slot = key == "default_agent" ? config.default_agent : config.default_model;
      // A default that is not a string counts as unset and is not an error.
      slot = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
    } else if (key == "version") {
      // Above the 32-bit range the version saturates rather than wrapping to a small number.
      if (value.is_number_unsigned()) {
        // For example 4294967296 becomes 4294967295. A version that is not an unsigned number
        // skips this and keeps the default of 1.
        config.version = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
      }
    } else if (key == "providers") {
      const json::Value& node = top.at("providers");  // the node the source map knows
      if (!node.is_object()) {
        return HostError::config("`providers` must be a mapping of name \xE2\x86\x92 provider config");
      }
      // Object keys are strings once parsed, so the source map is what can still tell a key
      // written as 42 from one written as "42".
      if (const auto* info = doc->source().find(node); info != nullptr && info->any_non_string_key) {
        return HostError::config("provider key must be a string");
      }
      for (const auto& [name, pv] : node.items()) {
        auto provider = read_provider(*doc, name, pv);
        if (!provider) return provider.error();
        config.providers.insert_or_assign(name, std::move(*provider));
      }
    } else {
      config.extra[key] = value;
    }
  }
  return config;
}

Result<HostConfig> HostConfig::load_default() { return load(default_root()); }

Result<std::string> HostConfig::to_yaml_string() const {
  json::OrderedValue out = json::OrderedValue::object();
  out["version"] = version;
  if (default_agent) out["default_agent"] = *default_agent;
  if (default_model) out["default_model"] = *default_model;
  if (!providers.empty()) {
    json::OrderedValue ps = json::OrderedValue::object();
    for (const auto& [name, p] : providers) {
      json::OrderedValue entry = json::OrderedValue::object();
      entry["kind"] = p.kind;
      if (p.api_key_env) entry["api_key_env"] = *p.api_key_env;
      if (p.base_url) entry["base_url"] = *p.base_url;
      for (const auto& [k, v] : p.extra.items()) entry[k] = to_ordered(v);
      ps[name] = std::move(entry);
    }
    out["providers"] = std::move(ps);
  }
  // load never puts a key with a field of its own into `extra`, so nothing written above is
  // replaced here. Code that fills `extra` itself must keep to that.
  for (const auto& [k, v] : extra.items()) out[k] = to_ordered(v);
  return write_yaml(out, paths.config_yaml());
}

}  // namespace kelvo::host
