#include "coding_cli_core/workspace.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::coding_cli {
namespace {

// A lost pool job reports this instead of an operating-system error.
constexpr std::string_view kBackgroundFailed = "background task failed";

bool ends_with_line_end(std::string_view s) { return !s.empty() && s.back() == '\n'; }

std::string errno_text(int err) { return std::generic_category().message(err); }

// Blocking; the error text, or nothing on success.
std::optional<std::string> write_all(const std::filesystem::path& path, const std::string& contents,
                                     FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno_text(errno);
  // open() only applies the mode to a file it creates; one that was there before keeps its
  // own, which may let others read the secrets about to be written.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return errno_text(err);
  }
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_text(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return errno_text(errno);
  return std::nullopt;
}

template <class F>
Task<std::optional<std::string>> blocking(F fn) {
  try {
    auto running = runtime::run_blocking(std::move(fn));
    co_return co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::string(kBackgroundFailed);
  } catch (const std::exception&) {
    co_return std::string(kBackgroundFailed);
  }
}

}  // namespace

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (text::is_valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    auto d = text::decode_utf8(raw, i);
    text::append_utf8(out, d.valid ? d.code_point : text::kReplacementChar);
    i += d.length;
  }
  return out;
}

Task<VendorResult<void>> make_directories(std::filesystem::path dir) {
  auto make = [dir]() -> std::optional<std::string> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    return std::nullopt;
  };
  auto making = blocking(std::move(make));
  auto err = co_await std::move(making);
  if (err) co_return VendorError::filesystem(path_text(dir), std::move(*err));
  co_return VendorResult<void>();
}

Task<VendorResult<void>> write_workspace_file(std::filesystem::path path, std::string contents, FileAccess access) {
  if (path.has_parent_path()) {
    auto making = make_directories(path.parent_path());
    auto made = co_await std::move(making);
    if (!made) co_return made;
  }
  auto write = [path, contents = std::move(contents), access]() { return write_all(path, contents, access); };
  auto writing = blocking(std::move(write));
  auto err = co_await std::move(writing);
  if (err) co_return VendorError::filesystem(path_text(path), std::move(*err));
  co_return VendorResult<void>();
}

void append_persona(std::string& out, const PersonaSnapshot& persona) {
  out += "## Identity\n\n";
  out += persona.identity;
  if (!ends_with_line_end(persona.identity)) out += '\n';
  if (!persona.salient_traits.empty()) {
    out += "\n### Salient traits\n\n";
    for (const auto& trait : persona.salient_traits) {
      out += "- ";
      out += trait;
      out += '\n';
    }
  }
  if (persona.style_tone) {
    out += "\n### Style / tone\n\n";
    out += *persona.style_tone;
    out += '\n';
  }
  out += '\n';
}

void append_project_memory(std::string& out, const std::string& memory) {
  out += "## Project memory\n\n";
  out += memory;
  if (!ends_with_line_end(memory)) out += '\n';
  out += '\n';
}

json::Value mcp_servers_document(const ConceptProjection& project) {
  json::Value servers = json::Value::object();
  for (const auto& set : project.toolsets) {
    for (const auto& server : set.mcp_servers) {
      json::Value env = json::Value::object();
      for (const auto& [k, v] : server.env) env[k] = v;
      servers[server.name] = json::Value{{"args", server.args}, {"command", server.command}, {"env", std::move(env)}};
    }
  }
  return json::Value{{"mcpServers", std::move(servers)}};
}

std::optional<VendorError> refuse_control_characters(std::string_view what, std::string_view value,
                                                     std::string_view file) {
  for (std::size_t i = 0; i < value.size();) {
    auto d = text::decode_utf8(value, i);
    if (d.valid && text::is_control(d.code_point)) {
      return VendorError::refused(what, value, fmt::format("a control character or line break would break {}", file));
    }
    i += d.length;
  }
  return std::nullopt;
}

}  // namespace kelvo::coding_cli
