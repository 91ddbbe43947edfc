/*
 * Holds the shared rules and text forms of sandbox requests: which profile runs which language,
 * what limits a sandbox gets, and how requests, results and backend selections are read from or
 * written to JSON. Incoming JSON passes through static reader tables, while outgoing text comes
 * from switches over the same enums, so the two sets of names have to be changed together. Apart
 * from those tables, which are built once on first use, the functions here keep no state of their
 * own.
 */
#include "sandbox_core/request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/uuid.hpp"

namespace kelvo::sandbox {

// These spellings also appear in language_enum(), which reads them back; a name changed in one
// place alone would no longer round-trip.
std::string_view language_text(Language l) noexcept {
  switch (l) {
    case Language::Python: return "python";
    case Language::Bash: return "bash";
    case Language::Js: return "js";
    case Language::Rust: return "rust";
  }
  // Reached when l holds a value outside the enumerators, such as one cast from an integer. The
  // switch has no default label, so compilers can warn when a new enumerator is left out.
  return "bash";
}

std::string_view language_debug(Language l) noexcept {
  switch (l) {
    case Language::Python: return "Python";
    case Language::Bash: return "Bash";
    case Language::Js: return "Js";
    case Language::Rust: return "Rust";
  }
  return "Bash";
}

std::string_view profile_text(SandboxProfile p) noexcept {
  switch (p) {
    case SandboxProfile::PythonOnly: return "python_only";
    case SandboxProfile::NpmOnly: return "npm_only";
    case SandboxProfile::RustOnly: return "rust_only";
    case SandboxProfile::PythonAndNpm: return "python_and_npm";
    case SandboxProfile::FullStack: return "full_stack";
  }
  return "python_only";
}

std::string_view profile_debug(SandboxProfile p) noexcept {
  switch (p) {
    case SandboxProfile::PythonOnly: return "PythonOnly";
    case SandboxProfile::NpmOnly: return "NpmOnly";
    case SandboxProfile::RustOnly: return "RustOnly";
    case SandboxProfile::PythonAndNpm: return "PythonAndNpm";
    case SandboxProfile::FullStack: return "FullStack";
  }
  return "PythonOnly";
}

// Bash and FullStack are settled before the switch, which then deals with the narrower profiles.
// For example, PythonAndNpm accepts Js and refuses Rust, yet PythonOnly still accepts Bash.
bool can_run(SandboxProfile p, Language l) noexcept {
  if (l == Language::Bash || p == SandboxProfile::FullStack) return true;
  switch (p) {
    case SandboxProfile::PythonOnly: return l == Language::Python;
    case SandboxProfile::NpmOnly: return l == Language::Js;
    case SandboxProfile::RustOnly: return l == Language::Rust;
    case SandboxProfile::PythonAndNpm: return l == Language::Python || l == Language::Js;
    case SandboxProfile::FullStack: return true;
  }
  return false;
}

// Each profile chosen here passes can_run for its language, so a run that names no profile is not
// refused for a mismatch. Keep that true when adding a language.
SandboxProfile default_profile_for(Language l) noexcept {
  switch (l) {
    case Language::Python: return SandboxProfile::PythonOnly;
    case Language::Bash: return SandboxProfile::FullStack;
    case Language::Js: return SandboxProfile::NpmOnly;
    case Language::Rust: return SandboxProfile::RustOnly;
  }
  return SandboxProfile::FullStack;
}

// PythonOnly with Rust gives "profile PythonOnly cannot run language Rust".
std::string cannot_run_text(SandboxProfile p, Language l) {
  return fmt::format("profile {} cannot run language {}", profile_debug(p), language_debug(l));
}

namespace {

// A function-local static is initialised once even with concurrent first callers, and the returned
// reference stays valid until program exit.
const record::Enum<Language>& language_enum() {
  static const record::Enum<Language> e{
      {"python", Language::Python}, {"bash", Language::Bash}, {"js", Language::Js}, {"rust", Language::Rust}};
  return e;
}

const record::Enum<SandboxProfile>& profile_enum() {
  static const record::Enum<SandboxProfile> e{{"python_only", SandboxProfile::PythonOnly},
                                              {"npm_only", SandboxProfile::NpmOnly},
                                              {"rust_only", SandboxProfile::RustOnly},
                                              {"python_and_npm", SandboxProfile::PythonAndNpm},
                                              {"full_stack", SandboxProfile::FullStack}};
  return e;
}

}  // namespace

record::Result<ExecRequest> read_exec_request(const json::Value& value) {
  // The order of these calls is also the element order of the array form, so a new field belongs
  // at the end; inserted earlier, it would shift the positions existing callers rely on.
  static const auto fields = record::Fields<ExecRequest>("struct ExecRequest")
                                 .required("language", &ExecRequest::language)
                                 .required("code", &ExecRequest::code)
                                 .defaulted("dependencies", &ExecRequest::dependencies)
                                 .optional("stdin", &ExecRequest::stdin_text)
                                 .defaulted("env", &ExecRequest::env)
                                 .optional("timeout_secs", &ExecRequest::timeout_secs);
  return fields.read(record::Node(value));
}

json::Value ExecResult::to_json() const {
  json::Value out = json::Value::object();
  out["exec_id"] = exec_id;
  // Null means no exit code was recorded, which a reader must not confuse with 0.
  out["exit_code"] = exit_code ? json::Value(*exit_code) : json::Value(nullptr);
  out["success"] = success;
  out["stdout"] = stdout_text;
  out["stderr"] = stderr_text;
  out["timed_out"] = timed_out;
  return out;
}

// Explicit limits replace the defaults as a whole, not field by field: a caller who sets just the
// memory leaves the other fields at 0. For RustOnly, a request of 1 cpu and 512 MiB becomes 2 and
// 2048, while 4 cpus stay 4. The timeout and disk values are passed on as given, and the lighter
// profiles have no minimum.
SandboxLimits resolve_limits(SandboxProfile p, const std::optional<SandboxLimits>& limits) noexcept {
  const bool heavy = p == SandboxProfile::RustOnly || p == SandboxProfile::FullStack;
  SandboxLimits out;
  if (limits) {
    out = *limits;
  } else {
    out.timeout_secs = 60;
    out.disk_mb = 2048;
    out.memory_mb = heavy ? 2048 : 512;
    out.cpus = heavy ? 2 : 1;
  }
  if (heavy) {
    // The explicit template argument is needed because std::max wants one type for both operands,
    // and the literal is an int while cpus is a std::uint8_t.
    out.cpus = std::max<std::uint8_t>(out.cpus, 2);
    out.memory_mb = std::max<std::uint32_t>(out.memory_mb, 2048);
  }
  return out;
}

// The case numbers are positions in the SandboxBackendSel variant, so reordering its alternatives
// would silently change these answers. The names are compared with SandboxBackend::name() by the
// harness.
std::string_view required_backend_name(const SandboxBackendSel& sel) noexcept {
  switch (sel.index()) {
    case 1: return "mock";
    case 2: return "docker";
    case 3: return "firecracker";
    case 4: return "remote";
    default: return {};
  }
}

std::string backend_sel_debug(const SandboxBackendSel& sel) {
  if (const auto* d = std::get_if<BackendDocker>(&sel)) {
    // Doubled braces are fmt's escape for literal ones. The other branch is a plain string that
    // fmt does not process, so its braces stay single.
    return d->image ? fmt::format("Docker {{ image: Some({}) }}", text::debug_quote(*d->image))
                    : std::string("Docker { image: None }");
  }
  if (const auto* r = std::get_if<BackendRemote>(&sel)) {
    return fmt::format("Remote {{ endpoint: {} }}", text::debug_quote(r->endpoint));
  }
  // Docker and Remote have returned above, which leaves positions 0, 1 and 3; the default is
  // therefore Firecracker.
  switch (sel.index()) {
    case 0: return "Auto";
    case 1: return "Mock";
    default: return "Firecracker";
  }
}

json::Value backend_sel_to_json(const SandboxBackendSel& sel) {
  json::Value out = json::Value::object();
  switch (sel.index()) {
    case 0: out["kind"] = "auto"; break;
    case 1: out["kind"] = "mock"; break;
    case 2: {
      const auto& d = std::get<BackendDocker>(sel);
      out["kind"] = "docker";
      // The key is written even without an image, as null, so readers can rely on it being there.
      out["image"] = d.image ? json::Value(*d.image) : json::Value(nullptr);
      break;
    }
    case 3: out["kind"] = "firecracker"; break;
    default:
      out["kind"] = "remote";
      out["endpoint"] = std::get<BackendRemote>(sel).endpoint;
      break;
  }
  return out;
}

std::string new_sandbox_id() { return uuid::prefixed_id("sbx-"); }
std::string new_exec_id() { return uuid::prefixed_id("exec-"); }
std::string new_snapshot_id() { return uuid::prefixed_id("snap-"); }

}  // namespace kelvo::sandbox

namespace kelvo::record {

Result<sandbox::SandboxProfile> Read<sandbox::SandboxProfile>::read(const Node& node) {
  return sandbox::profile_enum().read(node);
}

Result<sandbox::Language> Read<sandbox::Language>::read(const Node& node) { return sandbox::language_enum().read(node); }

// The tags have to match those written by backend_sel_to_json, so that a selection written there
// reads back as the same alternative.
Result<sandbox::SandboxBackendSel> Read<sandbox::SandboxBackendSel>::read(const Node& node) {
  using namespace sandbox;
  static const auto tagged =
      Tagged<SandboxBackendSel>("SandboxBackendSel", "kind")
          .unit("auto", BackendAuto{})
          .unit("mock", BackendMock{})
          .variant("docker", Fields<BackendDocker>("struct variant SandboxBackendSel::Docker")
                                 .optional("image", &BackendDocker::image))
          .unit("firecracker", BackendFirecracker{})
          .variant("remote", Fields<BackendRemote>("struct variant SandboxBackendSel::Remote")
                                 .required("endpoint", &BackendRemote::endpoint));
  return tagged.read(node);
}

}  // namespace kelvo::record
