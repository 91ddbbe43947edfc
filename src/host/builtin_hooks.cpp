#include "host/builtin_hooks.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/file.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

namespace {

// A secret shape and what replaces each match of it.
struct SecretPattern {
  std::unique_ptr<RE2> re;
  const char* rewrite;
};

// Vendor key shapes, in the order they are applied: model-API secret keys, cloud access-key
// ids, code-hosting personal tokens, and "api_key = ..." assignments (the whole assignment is
// replaced). The first three run before the assignment rules, so a key assigned by name keeps
// its name and loses its value. The last rule catches the assignments the one before it
// misses: a colon for the equals sign, or a quoted name or value, as in YAML, JSON and
// quoted shell assignments ("api_key: x", {"api_key": "x"}, api_key="x"); there only the
// value is replaced, so the text keeps its shape.
// Never destroyed: the host's workers may still be redacting while the process exits and
// destroys its statics.
const std::vector<SecretPattern>& secret_patterns() {
  static const std::vector<SecretPattern>* patterns = new std::vector<SecretPattern>([] {
    constexpr std::array<std::pair<const char*, const char*>, 5> texts = {{
        {R"(sk-[A-Za-z0-9_\-]{16,})", "[REDACTED]"},
        {R"(AKIA[A-Z0-9]{16})", "[REDACTED]"},
        {R"(ghp_[A-Za-z0-9]{20,})", "[REDACTED]"},
        {R"((?i)api[_-]?key\s*=\s*[A-Za-z0-9_\-]{8,})", "[REDACTED]"},
        {R"((?i)(api[_-]?key["']?\s*[:=]\s*["']?)[A-Za-z0-9_\-]{8,})", "\\1[REDACTED]"},
    }};
    std::vector<SecretPattern> out;
    for (const auto& [text, rewrite] : texts) {
      auto re = std::make_unique<RE2>(text, RE2::Quiet);
      if (re->ok()) out.push_back({std::move(re), rewrite});  // a pattern that does not compile is skipped
    }
    return out;
  }());
  return *patterns;
}

HostError dispatch_error(std::string message) {
  return HostError::message(HostErrorKind::HookDispatch, std::move(message));
}

HostError open_error(const std::string& path, std::string_view reason) {
  return dispatch_error(fmt::format("record_to_jsonl: open {}: {}", path, reason));
}

// The components of `given` below `root`, or nothing when it does not stay under the root.
std::optional<std::vector<std::string>> components_under(const std::filesystem::path& root,
                                                         const std::filesystem::path& given) {
  std::filesystem::path rel = given;
  if (given.is_absolute()) {
    auto r = root.begin();
    auto g = given.begin();
    for (; r != root.end(); ++r, ++g) {
      if (r->empty()) continue;  // a trailing separator of the root
      if (g == given.end() || *g != *r) return std::nullopt;
    }
    rel.clear();
    for (; g != given.end(); ++g) rel /= *g;
  }
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    const std::string& s = c.native();
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos) return std::nullopt;
    parts.push_back(s);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

json::Value redact_secrets(const json::Value& payload) {
  std::string text;
  if (payload.is_object()) {
    auto it = payload.find("text");
    if (it != payload.end() && it->is_string()) text = it->get<std::string>();
  }
  for (const auto& p : secret_patterns()) RE2::GlobalReplace(&text, *p.re, p.rewrite);
  json::Value out = json::Value::object();
  out["text"] = std::move(text);
  return out;
}

Result<json::Value> record_to_jsonl_under(const std::filesystem::path& root, const json::Value& payload) {
  if (!payload.is_object()) return dispatch_error("record_to_jsonl: missing `path`");
  auto pit = payload.find("path");
  if (pit == payload.end() || !pit->is_string()) return dispatch_error("record_to_jsonl: missing `path`");
  const std::string path = pit->get<std::string>();
  json::Value entry = json::Value::object();
  if (auto eit = payload.find("entry"); eit != payload.end()) entry = *eit;

  std::string line;
  try {
    line = json::dump(entry);
  } catch (const std::exception& e) {
    return dispatch_error(fmt::format("record_to_jsonl: serialize: {}", e.what()));
  }

  if (path.find('\0') != std::string::npos)
    return open_error(path, file::make_error_code(file::errc::nul_in_path).message());
  std::error_code ec;
  std::filesystem::path abs_root = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) return open_error(path, ec.message());
  auto parts = components_under(abs_root, std::filesystem::path(path));
  if (!parts) return open_error(path, "path is not a file under the host root");

  auto dir = file::open(abs_root, O_RDONLY | O_DIRECTORY);
  if (!dir) return open_error(path, dir.error().message());
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = file::open_at(dir->get(), (*parts)[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return open_error(path, next.error().message());
    *dir = std::move(*next);
  }
  // Only a regular file is a journal; a FIFO or a device in its place is refused at once.
  auto journal = file::open_append(parts->back(), O_NOFOLLOW, dir->get());
  if (!journal) return open_error(path, journal.error().message());
  if (auto wec = file::append_record(journal->get(), line))
    return dispatch_error(fmt::format("record_to_jsonl: write: {}", wec.message()));
  json::Value out = json::Value::object();
  out["wrote"] = path;
  return out;
}

Result<json::Value> record_to_jsonl(const json::Value& payload) {
  return record_to_jsonl_under(default_root(), payload);
}

}  // namespace kelvo::host
