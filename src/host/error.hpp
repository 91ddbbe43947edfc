#pragma once
// HostError: the one error of the agent host. Every host operation returns its value or a
// HostError; the display texts are what users see (the Python layer raises them verbatim),
// so they are fixed, back-ticks and spacing included.
//
// Errors are built explicitly at the failure site: the file-system, YAML and JSON variants
// always carry the path involved, which only the call site knows.
//
//   if (ec) return HostError::io(file, ec);          // "io error at /r/config.yaml: ..."
//   return HostError::skill(id, "already exists");   // "invalid skill `x`: already exists"
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo::host {

// In declaration order; the numbering is part of the interface.
enum class HostErrorKind {
  AgentNotFound,
  AgentSpec,
  Config,
  Io,
  Yaml,
  Json,
  Markdown,
  Skill,
  Hook,
  ActorSystem,
  Scheduler,
  Registry,
  Eval,
  Branching,
  Mcp,
  Gateway,
  Curator,
  HookDispatch,
  Other,
};

class HostError {
 public:
  // An empty Other error (the error result types need a default).
  HostError() : kind_(HostErrorKind::Other) {}
  static HostError agent_not_found(std::string agent_id, std::filesystem::path folder);
  static HostError io(std::filesystem::path path, std::error_code ec);
  // For I/O failures without an errno (for example text that is not valid UTF-8).
  static HostError io(std::filesystem::path path, std::string message);
  static HostError yaml(std::filesystem::path path, std::string source);
  static HostError json(std::filesystem::path path, std::string source);
  static HostError markdown(std::filesystem::path path, std::string reason);
  static HostError skill(std::string id, std::string reason);
  static HostError hook(std::filesystem::path path, std::string reason);
  // Outermost message first, then its causes (shown by debug() only).
  static HostError other(std::string message, std::vector<std::string> causes = {});
  // The one-message variants: AgentSpec, Config and ActorSystem .. HookDispatch.
  static HostError message(HostErrorKind kind, std::string message);
  static HostError agent_spec(std::string m) { return message(HostErrorKind::AgentSpec, std::move(m)); }
  static HostError config(std::string m) { return message(HostErrorKind::Config, std::move(m)); }

  HostErrorKind kind() const noexcept { return kind_; }
  // The path of AgentNotFound (the folder), Io, Yaml, Json, Markdown and Hook; empty otherwise.
  const std::filesystem::path& path() const noexcept { return path_; }
  // The message of the one-message variants, the id of Skill and AgentNotFound, the
  // source / reason of the path variants, the outermost message of Other.
  const std::string& text() const noexcept { return first_; }
  const std::string& reason() const noexcept { return second_; }

  // The display text.
  std::string to_string() const;
  // Diagnostics: the variant name and its payload, in tuple or field form.
  std::string debug() const;

  friend bool operator==(const HostError&, const HostError&) = default;

 private:
  HostError(HostErrorKind kind, std::filesystem::path path, std::string first, std::string second)
      : kind_(kind), path_(std::move(path)), first_(std::move(first)), second_(std::move(second)) {}

  HostErrorKind kind_;
  std::filesystem::path path_;
  std::string first_;
  std::string second_;
  std::vector<std::string> causes_;
};

// The variant's name, e.g. "AgentNotFound".
const char* kind_name(HostErrorKind kind) noexcept;
// A path in display form: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// What Result::value() throws on a HostError; what() is the display text.
class HostException : public std::runtime_error {
 public:
  explicit HostException(HostError error);
  const HostError& error() const noexcept { return error_; }

 private:
  HostError error_;
};
[[noreturn]] void throw_exception_from_error(const HostError& error, const boost::source_location& loc);

template <class T = void>
using Result = boost::system::result<T, HostError>;

}  // namespace kelvo::host
