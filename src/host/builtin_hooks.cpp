#include "host/builtin_hooks.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "host/paths.hpp"

namespace kelvo::host {

namespace {

// Vendor key shapes, in the order they are applied: model-API secret keys, cloud access-key
// ids, code-hosting personal tokens, and "api_key = ..." assignments. The first three run
// before the assignment rule, so a key assigned by name keeps its name and loses its value.
const std::vector<std::unique_ptr<RE2>>& secret_patterns() {
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    constexpr std::array<const char*, 4> texts = {
        R"(sk-[A-Za-z0-9_\-]{16,})",
        R"(AKIA[A-Z0-9]{16})",
        R"(ghp_[A-Za-z0-9]{20,})",
        R"((?i)api[_-]?key\s*=\s*[A-Za-z0-9_\-]{8,})",
    };
    std::vector<std::unique_ptr<RE2>> out;
    for (const char* t : texts) {
      auto re = std::make_unique<RE2>(t, RE2::Quiet);
      if (re->ok()) out.push_back(std::move(re));  // a pattern that does not compile is skipped
    }
    return out;
  }();
  return patterns;
}

HostError dispatch_error(std::string message) {
  return HostError::message(HostErrorKind::HookDispatch, std::move(message));
}

HostError open_error(const std::string& path, std::string_view reason) {
  return dispatch_error(fmt::format("record_to_jsonl: open {}: {}", path, reason));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

// The line and its line feed in one write on the O_APPEND descriptor, so that concurrent
// hooks appending to one file never interleave inside a line.
std::error_code append_line_fd(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

json::Value redact_secrets(const json::Value& payload) {
  std::string text;
  if (payload.is_object()) {
    auto it = payload.find("text");
    if (it != payload.end() && it->is_string()) text = it->get<std::string>();
  }
  for (const auto& re : secret_patterns()) RE2::GlobalReplace(&text, *re, "[REDACTED]");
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

  if (path.find('\0') != std::string::npos) return open_error(path, "file name contained an unexpected NUL byte");
  std::error_code ec;
  std::filesystem::path abs_root = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) return open_error(path, ec.message());
  auto parts = components_under(abs_root, std::filesystem::path(path));
  if (!parts) return open_error(path, "path is not a file under the host root");

  Fd dir(::open(abs_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return open_error(path, std::strerror(errno));
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    Fd next(::openat(dir.fd, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return open_error(path, std::strerror(errno));
    dir = std::move(next);
  }
  Fd file(::openat(dir.fd, parts->back().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.fd < 0) return open_error(path, std::strerror(errno));
  if (auto wec = append_line_fd(file.fd, std::move(line)))
    return dispatch_error(fmt::format("record_to_jsonl: write: {}", wec.message()));
  json::Value out = json::Value::object();
  out["wrote"] = path;
  return out;
}

Result<json::Value> record_to_jsonl(const json::Value& payload) {
  return record_to_jsonl_under(default_root(), payload);
}

}  // namespace kelvo::host
