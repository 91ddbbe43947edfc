/*
 * Gives adapters what they need to project concepts into a working directory: file steps that run
 * off the calling task, shared Markdown and JSON fragments, and a check on values before they are
 * written. A file step is packed into a callable that owns its data, runs on the blocking pool,
 * and comes back as a VendorResult. Cancellation is the exception and stays a thrown error. The
 * text helpers append to a caller's string, so sections can be put together in sequence and
 * written once.
 */
#include "coding_cli_core/workspace.hpp"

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

// Runs a file step on the blocking pool; a lost job fails naming `path`.
template <class F>
Task<std::optional<file::BelowError>> blocking(F fn, std::filesystem::path path) {
  try {
    auto running = runtime::run_blocking(std::move(fn));
    co_return co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    // Cancellation must reach the caller as such and not pass for a file error. Other exceptions
    // fall through to the return below, whose empty code vendor_result reads as a lost job.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return file::BelowError{std::move(path), {}};
}

// An empty code stands for a job the pool lost.
VendorResult<void> vendor_result(const std::optional<file::BelowError>& failed) {
  if (!failed) return VendorResult<void>();
  // The path goes through path_text because its raw bytes need not be UTF-8, while the error text
  // should be.
  return VendorError::filesystem(path_text(failed->path),
                                 failed->code ? failed->code.message() : std::string(kBackgroundFailed));
}

}  // namespace

// The separator goes only between items: "a" and "b" with ", " give "a, b", and an empty list
// gives an empty string.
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
    // Undecodable input becomes the replacement character, and decoding resumes after the length
    // the decoder reports, so the readable parts of the name survive.
    auto d = text::decode_utf8(raw, i);
    text::append_utf8(out, d.valid ? d.code_point : text::kReplacementChar);
    i += d.length;
  }
  return out;
}

Task<VendorResult<void>> make_directories(std::filesystem::path workdir, std::filesystem::path below) {
  // Captured by copy, because the job runs on another thread and the paths are used again below to
  // name the target if the job is lost.
  auto make = [workdir, below] { return file::make_folders_below(workdir, below); };
  auto making = blocking(std::move(make), workdir / below);
  co_return vendor_result(co_await std::move(making));
}

Task<VendorResult<void>> write_workspace_file(std::filesystem::path workdir, std::filesystem::path below,
                                              std::string contents, FileAccess access) {
  // The contents are moved in to spare a copy of the whole file; `contents` must not be read after
  // this point.
  auto write = [workdir, below, contents = std::move(contents), access] {
    return file::write_below(workdir, below, contents, access);
  };
  auto writing = blocking(std::move(write), workdir / below);
  co_return vendor_result(co_await std::move(writing));
}

void append_persona(std::string& out, const PersonaSnapshot& persona) {
  out += "## Identity\n\n";
  out += persona.identity;
  // Adds a line end only when missing: "Dev" and "Dev\n" both end as one line. The final newline
  // of the function then leaves a blank line before whatever is appended next.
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
  // Empty memory also gets a line end, so the heading and its spacing stay whole.
  if (!ends_with_line_end(memory)) out += '\n';
  out += '\n';
}

json::Value mcp_servers_document(const ConceptProjection& project) {
  json::Value servers = json::Value::object();
  for (const auto& set : project.toolsets) {
    for (const auto& server : set.mcp_servers) {
      json::Value env = json::Value::object();
      for (const auto& [k, v] : server.env) env[k] = v;
      // Servers of all sets share one object keyed by name, so if two sets both define "git", the
      // later one replaces the earlier entirely, environment included. Without servers the result
      // is still {"mcpServers": {}}.
      servers[server.name] = json::Value{{"args", server.args}, {"command", server.command}, {"env", std::move(env)}};
    }
  }
  return json::Value{{"mcpServers", std::move(servers)}};
}

// Returns the refusal for the first control character, or none when the value may be written;
// "a\nb" is refused. Nothing is altered or escaped, so the caller has to act on the result before
// writing.
std::optional<VendorError> refuse_control_characters(std::string_view what, std::string_view value,
                                                     std::string_view file) {
  for (std::size_t i = 0; i < value.size();) {
    auto d = text::decode_utf8(value, i);
    // Bytes that do not decode are stepped over, as this check concerns only decoded control
    // characters.
    if (d.valid && text::is_control(d.code_point)) {
      return VendorError::refused(what, value, fmt::format("a control character or line break would break {}", file));
    }
    i += d.length;
  }
  return std::nullopt;
}

}  // namespace kelvo::coding_cli
