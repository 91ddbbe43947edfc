#pragma once
// The local cache of published artifacts: one JSON file per kind, id and version at
// <root>/registry/<kind>/<id>/<version>.json, named by slugs "kind:id@version".
//
//   auto ref = parse_slug("skill:web-search@1.2.0");         // kind, id, version
//   auto art = cache_artifact(host, "skill", "web-search", "1.2.0", payload);
//   auto again = resolve_artifact(host, "skill", "web-search", "1.2.0");
//
// The kind, id and version each become one folder or file name, so each must be a plain
// name ("registry error: artifact id `..` is not a plain name: ..."); a cache write
// replaces the file atomically, so a reader meets the old artifact or the new one, never a
// half-written file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

// In the order used in messages and when listing every kind.
inline constexpr std::array<std::string_view, 7> kArtifactKinds = {"tool_set", "skill",   "persona", "agent",
                                                                   "workflow", "harness", "channel"};

struct SlugRef {
  std::string kind;
  std::string id;
  std::optional<std::string> version;
};

struct CachedArtifact {
  std::string kind;
  std::string id;
  std::string version;
  json::Value payload;
  std::uint64_t cached_at_ms = 0;
  std::optional<std::filesystem::path> path;

  // "{kind}:{id}@{version}".
  std::string slug() const;
};

// Registry errors: "invalid slug `{}` (expected kind:id@version)", "unknown kind `{}`
// (valid: [...])", "empty id in `{}`", tested in that order.
Result<SlugRef> parse_slug(std::string_view slug);

// <root>/registry/<kind>/<id>/<version>.json; checks nothing.
std::filesystem::path artifact_path(const std::filesystem::path& root, std::string_view kind,
                                    std::string_view id, std::string_view version);

// The file text: two-space indented, members kind, id, version, payload, cached_at_ms, path.
std::string artifact_text(const CachedArtifact& artifact);
// Object (any key order; kind, id, version, payload required) or array form.
json::Result<CachedArtifact> parse_artifact(std::string_view text);

Result<CachedArtifact> cache_artifact(const HostPaths& host, const std::string& kind, const std::string& id,
                                      const std::string& version, json::Value payload);
Result<CachedArtifact> resolve_artifact(const HostPaths& host, const std::string& kind, const std::string& id,
                                        const std::string& version);
// Sorted by slug; unreadable files are left out. No kind: the seven kinds.
Result<std::vector<CachedArtifact>> list_artifacts(const HostPaths& host,
                                                   const std::optional<std::string>& kind = std::nullopt);
// True when a file was removed. Folders stay.
Result<bool> delete_artifact(const HostPaths& host, const std::string& kind, const std::string& id,
                             const std::string& version);

}  // namespace kelvo::host
