/*
 * Keeps artifacts as JSON files below the host root, one file per version, and holds no artifact
 * in memory between calls. Writing, resolving and deleting first check the three parts as plain
 * names and then derive the same path from them. Listing walks the directories and passes each
 * file it finds to the resolving step, so both read artifacts in the same way. Slug parsing stands
 * apart: it touches no file and does not apply the plain-name check to its results.
 */
#include "host/artifact_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "host/files.hpp"

namespace kelvo::record {
template <>
struct Read<host::CachedArtifact> {
  static Result<host::CachedArtifact> read(const Node& node) {
    // The field table is built on the first call and shared by later ones.
    static const auto fields = Fields<host::CachedArtifact>("struct CachedArtifact")
                                   .required("kind", &host::CachedArtifact::kind)
                                   .required("id", &host::CachedArtifact::id)
                                   .required("version", &host::CachedArtifact::version)
                                   .required("payload", &host::CachedArtifact::payload)
                                   .defaulted("cached_at_ms", &host::CachedArtifact::cached_at_ms)
                                   .optional("path", &host::CachedArtifact::path);
    return fields.read(node);
  }
};
}  // namespace kelvo::record

namespace kelvo::host {

namespace {

HostError registry_error(std::string message) { return HostError::message(HostErrorKind::Registry, std::move(message)); }

// Reports the first bad part, in the order kind, id, version. A kind needs only to be a plain name
// here; membership in kArtifactKinds is tested by parse_slug() alone.
Result<void> check_parts(std::string_view kind, std::string_view id, std::string_view version) {
  if (auto r = check_plain_name(kind, "artifact kind", HostErrorKind::Registry); !r) return r;
  if (auto r = check_plain_name(id, "artifact id", HostErrorKind::Registry); !r) return r;
  return check_plain_name(version, "artifact version", HostErrorKind::Registry);
}

}  // namespace

std::string CachedArtifact::slug() const { return fmt::format("{}:{}@{}", kind, id, version); }

Result<SlugRef> parse_slug(std::string_view slug) {
  // Splits at the first ':' and then at the first '@' after it, so `k:a:b@1@2` is cut into kind
  // `k`, id `a:b` and version `1@2` before the checks below.
  const auto colon = slug.find(':');
  if (colon == std::string_view::npos)
    return registry_error(fmt::format("invalid slug `{}` (expected kind:id@version)", slug));
  SlugRef out;
  out.kind = std::string(slug.substr(0, colon));
  std::string_view rest = slug.substr(colon + 1);
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    out.id = std::string(rest.substr(0, at));
    out.version = std::string(rest.substr(at + 1));
  } else {
    // Without an '@' the version keeps the initial value SlugRef gives it, whereas a trailing '@'
    // assigns an empty one.
    out.id = std::string(rest);
  }
  if (std::find(kArtifactKinds.begin(), kArtifactKinds.end(), out.kind) == kArtifactKinds.end()) {
    std::string valid = "[";
    for (std::size_t i = 0; i < kArtifactKinds.size(); ++i) {
      if (i > 0) valid += ", ";
      valid += fmt::format("\"{}\"", kArtifactKinds[i]);
    }
    valid += "]";
    return registry_error(fmt::format("unknown kind `{}` (valid: {})", out.kind, valid));
  }
  if (out.id.empty()) return registry_error(fmt::format("empty id in `{}`", slug));
  return out;
}

std::filesystem::path artifact_path(const std::filesystem::path& root, std::string_view kind, std::string_view id,
                                    std::string_view version) {
  // Does no checking, so callers run check_parts() first. The suffix is appended as text because a
  // version contains dots: "1.2.0" must give "1.2.0.json", and replacing the extension would lose
  // the last ".0".
  return root / "registry" / std::string(kind) / std::string(id) / fmt::format("{}.json", version);
}

std::string artifact_text(const CachedArtifact& a) {
  // The ordered object writes the keys in the sequence assigned here.
  json::OrderedValue out = json::OrderedValue::object();
  out["kind"] = a.kind;
  out["id"] = a.id;
  out["version"] = a.version;
  out["payload"] = json::OrderedValue(a.payload);
  out["cached_at_ms"] = a.cached_at_ms;
  if (a.path) {
    // A native path may hold arbitrary bytes, but JSON text must be valid Unicode.
    // cache_artifact() catches this exception and returns it as an error for the file.
    if (!text::is_valid_utf8(a.path->native())) throw std::invalid_argument("path contains invalid UTF-8 characters");
    out["path"] = a.path->native();
  } else {
    // An absent path is written as an explicit null, so the key is present either way.
    out["path"] = nullptr;
  }
  return json::dump_pretty(out);
}

json::Result<CachedArtifact> parse_artifact(std::string_view text) { return record::read_text<CachedArtifact>(text); }

Result<CachedArtifact> cache_artifact(const HostPaths& host, const std::string& kind, const std::string& id,
                                      const std::string& version, json::Value payload) {
  if (auto r = check_parts(kind, id, version); !r) return r.error();
  const auto file = artifact_path(host.root(), kind, id, version);
  if (auto r = create_dirs(file.parent_path()); !r) return r.error();
  // Has to look at the payload before it is moved into the artifact below.
  if (auto fits = check_nesting(file, payload); !fits) return fits.error();
  CachedArtifact a{kind, id, version, std::move(payload), time::now_ms(), file};
  std::string body;
  try {
    // The whole text is built before the target is written, so a failure up to this point leaves
    // an artifact already cached under the same name as it was.
    body = artifact_text(a);
  } catch (const std::exception& e) {
    return HostError::json(file, e.what());
  }
  if (auto r = write_atomic(file, body); !r) return r.error();
  return a;
}

Result<CachedArtifact> resolve_artifact(const HostPaths& host, const std::string& kind, const std::string& id,
                                        const std::string& version) {
  if (auto r = check_parts(kind, id, version); !r) return r.error();
  const auto file = artifact_path(host.root(), kind, id, version);
  // A missing artifact is a Registry error with the path looked for, distinct from a file that
  // exists but cannot be read or parsed.
  if (!path_is_file(file)) return registry_error(fmt::format("no cached artifact at {}", display_path(file)));
  auto body = read_text(file);
  if (!body) return body.error();
  auto a = parse_artifact(*body);
  if (!a) return HostError::json(file, a.error().to_string());
  // The location just read replaces whatever path the file recorded, so the result stays right
  // after the host root has been moved. The kind, id and version still come from the file's
  // contents, not from the arguments.
  a->path = file;
  return std::move(*a);
}

Result<std::vector<CachedArtifact>> list_artifacts(const HostPaths& host, const std::optional<std::string>& kind) {
  std::vector<CachedArtifact> out;
  const auto registry = host.root() / "registry";
  // No registry directory means nothing has been cached, which is an empty list and not an error.
  // This answer comes before the kind is checked.
  if (!path_is_dir(registry)) return out;
  std::vector<std::string> kinds;
  if (kind) {
    if (auto r = check_plain_name(*kind, "artifact kind", HostErrorKind::Registry); !r) return r.error();
    kinds.push_back(*kind);
  } else {
    // Without a filter only the known kinds are walked. An artifact cached under another plain
    // name is listed only when that kind is passed in.
    kinds.assign(kArtifactKinds.begin(), kArtifactKinds.end());
  }
  for (const std::string& k : kinds) {
    const auto kind_dir = registry / k;
    if (!path_is_dir(kind_dir)) continue;
    auto ids = list_dir(kind_dir);
    if (!ids) return ids.error();
    for (const DirEntry& id : *ids) {
      if (!id.utf8 || !id.is_dir_following()) continue;
      auto versions = list_dir(id.path);
      if (!versions) return versions.error();
      for (const DirEntry& v : *versions) {
        // The extension must be exactly "json", and the stem becomes the version: "1.2.0.json"
        // gives "1.2.0". Other files are passed over.
        if (v.extension() != "json" || v.stem().empty() || !text::is_valid_utf8(v.stem())) continue;
        auto a = resolve_artifact(host, k, id.name, std::string(v.stem()));
        // An artifact that cannot be resolved is left out so that one bad file does not hide the
        // rest. A directory that cannot be listed, by contrast, fails the whole call.
        if (a) out.push_back(std::move(*a));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CachedArtifact& a, const CachedArtifact& b) { return a.slug() < b.slug(); });
  return out;
}

Result<bool> delete_artifact(const HostPaths& host, const std::string& kind, const std::string& id,
                             const std::string& version) {
  if (auto r = check_parts(kind, id, version); !r) return r.error();
  const auto file = artifact_path(host.root(), kind, id, version);
  // False reports that there was no file to delete, so repeating a deletion is not an error.
  if (!path_is_file(file)) return false;
  // Removes the file alone. The id directory stays, and listing simply finds no versions in it
  // once it is empty.
  if (::unlink(file.c_str()) != 0) return HostError::io(file, std::error_code(errno, std::generic_category()));
  return true;
}

}  // namespace kelvo::host
