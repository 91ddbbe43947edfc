#pragma once
// The sandbox vocabulary every caller shares: languages and profiles, execution requests and
// their results, resource limits, the creation request of a sandbox and the description of a
// live one, and the backend selection. The JSON forms are contracts (Python reads them as
// dicts, the agent-SDK workspace configuration writes them).
//
//   auto req = read_exec_request(json::parse(R"({"language": "bash", "code": "ls"})").value());
//   SandboxLimits l = resolve_limits(SandboxProfile::RustOnly, std::nullopt);  // 2 cpus, 2048 MiB
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::sandbox {

using Clock = std::chrono::system_clock;

enum class Language : std::uint8_t { Python, Bash, Js, Rust };

// The toolchain a sandbox is provisioned with; the index is the Python discriminant.
enum class SandboxProfile : std::uint8_t { PythonOnly, NpmOnly, RustOnly, PythonAndNpm, FullStack };
inline constexpr int kProfileCount = 5;

// "python", "bash", "js", "rust".
std::string_view language_text(Language l) noexcept;
// "Python", "Bash", "Js", "Rust": the names messages use.
std::string_view language_debug(Language l) noexcept;
// "python_only", ..., "full_stack".
std::string_view profile_text(SandboxProfile p) noexcept;
// "PythonOnly", ..., "FullStack".
std::string_view profile_debug(SandboxProfile p) noexcept;

// Bash runs everywhere; each profile adds its own toolchains (FullStack all of them).
bool can_run(SandboxProfile p, Language l) noexcept;
// The profile a one-shot run of `l` gets when it names none: Bash gets FullStack.
SandboxProfile default_profile_for(Language l) noexcept;

// "profile {} cannot run language {}" with the debug names.
std::string cannot_run_text(SandboxProfile p, Language l);

struct ExecRequest {
  Language language = Language::Bash;
  std::string code;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> stdin_text;
  std::vector<std::string> dependencies;
  std::map<std::string, std::string> env;

  friend bool operator==(const ExecRequest&, const ExecRequest&) = default;
};

// Reads an object (unknown keys ignored) or the array form, whose elements are language,
// code, dependencies, stdin, env, timeout_secs in that order. Errors name "struct ExecRequest".
record::Result<ExecRequest> read_exec_request(const json::Value& value);

struct ExecResult {
  std::string exec_id;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool success = false;
  Clock::time_point started_at{};
  Clock::time_point finished_at{};
  bool timed_out = false;

  // "exec_id", "exit_code" (null when absent), "stderr", "stdout", "success", "timed_out";
  // the timestamps are not part of it.
  json::Value to_json() const;
};

struct SandboxLimits {
  std::uint64_t timeout_secs = 0;
  std::uint32_t memory_mb = 0;
  std::uint32_t disk_mb = 0;
  std::uint8_t cpus = 0;

  friend bool operator==(const SandboxLimits&, const SandboxLimits&) = default;
};

// The profile's defaults when `limits` is absent; RustOnly and FullStack are raised to at
// least 2 cpus and 2048 MiB either way. Applying it twice changes nothing more.
SandboxLimits resolve_limits(SandboxProfile p, const std::optional<SandboxLimits>& limits) noexcept;

// Which backend a caller requires.
struct BackendAuto {
  friend bool operator==(const BackendAuto&, const BackendAuto&) = default;
};
struct BackendMock {
  friend bool operator==(const BackendMock&, const BackendMock&) = default;
};
struct BackendDocker {
  std::optional<std::string> image;
  friend bool operator==(const BackendDocker&, const BackendDocker&) = default;
};
struct BackendFirecracker {
  friend bool operator==(const BackendFirecracker&, const BackendFirecracker&) = default;
};
struct BackendRemote {
  std::string endpoint;
  friend bool operator==(const BackendRemote&, const BackendRemote&) = default;
};
using SandboxBackendSel = std::variant<BackendAuto, BackendMock, BackendDocker, BackendFirecracker, BackendRemote>;

// The backend name a selection must match, or empty for Auto (which matches any).
std::string_view required_backend_name(const SandboxBackendSel& sel) noexcept;
// Debug form: Auto, Mock, Docker { image: None }, Docker { image: Some("x") }, Firecracker,
// Remote { endpoint: "x" }.
std::string backend_sel_debug(const SandboxBackendSel& sel);
// {"kind": "auto"}, {"image": ..., "kind": "docker"}, ...
json::Value backend_sel_to_json(const SandboxBackendSel& sel);

// What a caller asks for when creating a sandbox.
struct SandboxSpec {
  std::optional<SandboxLimits> limits;
  SandboxBackendSel backend = BackendAuto{};
  std::optional<std::string> from_snapshot;
  std::map<std::string, std::string> labels;
  std::map<std::string, json::Value> metadata;
  SandboxProfile profile = SandboxProfile::PythonOnly;
};

// A live sandbox, as its handle describes it.
struct SandboxInfo {
  std::string id;
  std::string backend;
  std::optional<std::string> from_snapshot;
  SandboxLimits limits;
  std::uint64_t boot_ms = 0;
  Clock::time_point created_at{};
  SandboxProfile profile = SandboxProfile::PythonOnly;
};

// "sbx-{uuid}", "exec-{uuid}", "snap-{uuid}".
std::string new_sandbox_id();
std::string new_exec_id();
std::string new_snapshot_id();

}  // namespace kelvo::sandbox

namespace kelvo::record {
// Read from the wire names ("python_only", ...), or an object whose single key is one.
template <>
struct Read<sandbox::SandboxProfile> {
  static Result<sandbox::SandboxProfile> read(const Node& node);
};
template <>
struct Read<sandbox::Language> {
  static Result<sandbox::Language> read(const Node& node);
};
// An object tagged by "kind"; Docker's image is optional, Remote's endpoint required.
template <>
struct Read<sandbox::SandboxBackendSel> {
  static Result<sandbox::SandboxBackendSel> read(const Node& node);
};
}  // namespace kelvo::record
