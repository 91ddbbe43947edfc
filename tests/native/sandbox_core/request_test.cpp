// The sandbox vocabulary: limits by profile, which profile runs which language, request
// intake, the JSON forms of results and events, backend selections and the error texts.
#include "sandbox_core/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox_core/error.hpp"
#include "sandbox_core/event.hpp"

namespace kelvo::sandbox {
namespace {

using P = SandboxProfile;
using L = Language;

// Limits read timeout, memory, disk, cpus. RustOnly lifts {5, 256, 100, 1} to {5, 2048, 100, 2}:
// memory and cpus rise to the floor while the other two stay. The floor is not a cap, so FullStack
// keeps a given 4096 and 8.
TEST(Limits, DefaultsAndFloorsByProfile) {
  struct Case {
    P profile;
    // Empty means the caller named no limits and gets the profile's defaults.
    std::optional<SandboxLimits> given;
    SandboxLimits expected;
  };
  const SandboxLimits small{5, 256, 100, 1};
  const std::vector<Case> cases = {
      {P::PythonOnly, std::nullopt, {60, 512, 2048, 1}},
      {P::NpmOnly, std::nullopt, {60, 512, 2048, 1}},
      {P::PythonAndNpm, std::nullopt, {60, 512, 2048, 1}},
      {P::RustOnly, std::nullopt, {60, 2048, 2048, 2}},
      {P::FullStack, std::nullopt, {60, 2048, 2048, 2}},
      // Only the heavy profiles raise small values; timeout and disk are never touched.
      {P::RustOnly, small, {5, 2048, 100, 2}},
      {P::NpmOnly, small, small},
      {P::FullStack, SandboxLimits{1, 4096, 1, 8}, {1, 4096, 1, 8}},
  };
  for (const auto& c : cases) {
    SandboxLimits once = resolve_limits(c.profile, c.given);
    EXPECT_EQ(once, c.expected) << profile_debug(c.profile);
    // Limits that were already resolved may be passed in again, for instance from a parent to its
    // child, without growing.
    EXPECT_EQ(resolve_limits(c.profile, once), once) << "applying twice changes nothing";
  }
}

TEST(Profiles, WhoRunsWhat) {
  // Columns: Python, Bash, Js, Rust.
  const std::vector<std::pair<P, std::vector<bool>>> table = {
      {P::PythonOnly, {true, true, false, false}},  {P::NpmOnly, {false, true, true, false}},
      {P::RustOnly, {false, true, false, true}},    {P::PythonAndNpm, {true, true, true, false}},
      {P::FullStack, {true, true, true, true}},
  };
  // Must keep the order of the table's columns, since row[i] is checked against langs[i].
  const L langs[] = {L::Python, L::Bash, L::Js, L::Rust};
  for (const auto& [profile, row] : table)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(can_run(profile, langs[i]), row[i]) << profile_debug(profile) << " " << language_debug(langs[i]);

  EXPECT_EQ(default_profile_for(L::Python), P::PythonOnly);
  // Bash runs under all five profiles, yet its default is the widest one, not the lightest.
  EXPECT_EQ(default_profile_for(L::Bash), P::FullStack);
  EXPECT_EQ(default_profile_for(L::Js), P::NpmOnly);
  EXPECT_EQ(default_profile_for(L::Rust), P::RustOnly);
  // The same sentence follows "budget violation: " when an execution is refused.
  EXPECT_EQ(cannot_run_text(P::PythonOnly, L::Rust), "profile PythonOnly cannot run language Rust");
}

// A request may be an object or an array. The array is positional: language, code, dependencies,
// stdin, env, timeout. One element is too short because code is required, and a seventh is too
// many. Objects tolerate unknown keys, language names are lower case only, and null is refused for
// dependencies and env although stdin accepts it.
TEST(ExecRequestIntake, ObjectsArraysAndTheirErrors) {
  struct Case {
    const char* json;
    // The expected text must match in full, so a change of wording in the reader shows up here.
    const char* error;  // nullptr: reads
  };
  const std::vector<Case> cases = {
      {R"({"language": "bash", "code": "ls"})", nullptr},
      {R"({"language": "bash", "code": "ls", "extra": [1, 2]})", nullptr},
      {R"j(["python", "print(1)"])j", nullptr},
      {R"(["python", "x", ["numpy"], null, {"A": "1"}, 5])", nullptr},
      {R"({"language": "bash"})", "missing field `code`"},
      {R"({"code": "ls"})", "missing field `language`"},
      {R"({"language": "ruby", "code": ""})", "unknown variant `ruby`, expected one of `python`, `bash`, `js`, `rust`"},
      {R"({"language": "Bash", "code": ""})", "unknown variant `Bash`, expected one of `python`, `bash`, `js`, `rust`"},
      {R"({"language": "bash", "code": "", "timeout_secs": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"language": "bash", "code": "", "timeout_secs": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"language": "bash", "code": "", "dependencies": null})", "invalid type: unit value, expected a sequence"},
      {R"({"language": "bash", "code": "", "env": null})", "invalid type: unit value, expected a map"},
      {R"({"language": "bash", "code": "", "env": {"A": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"language": "bash", "code": 5})", "invalid type: integer `5`, expected a string"},
      {R"(["python"])", "invalid length 1, expected struct ExecRequest with 6 elements"},
      {R"(["python", "x", [], null, {}, null, 7])", "invalid length 7, expected fewer elements in array"},
      {R"("ls")", "invalid type: string \"ls\", expected struct ExecRequest"},
  };
  for (const auto& c : cases) {
    // The rows are all well-formed JSON, so an error in r comes from reading the request and not
    // from parsing.
    auto r = read_exec_request(json::parse(c.json).value());
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(r) << c.json << ": " << r.error().to_string();
    } else {
      // Stops before error() is taken from a request that was accepted.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().to_string(), c.error) << c.json;
    }
  }
}

// Optional fields stay empty instead of turning into zero or an empty string, so a caller can tell
// "no timeout given" from a timeout of 0.
TEST(ExecRequestIntake, AbsentFieldsTakeTheirDefaults) {
  auto r = read_exec_request(json::parse(R"({"language": "bash", "code": "ls"})").value()).value();
  EXPECT_EQ(r.language, L::Bash);
  EXPECT_EQ(r.code, "ls");
  EXPECT_FALSE(r.timeout_secs);
  EXPECT_FALSE(r.stdin_text);
  EXPECT_TRUE(r.dependencies.empty());
  EXPECT_TRUE(r.env.empty());

  // Fills all six positions with distinct values, so two swapped positions would be noticed.
  auto full = read_exec_request(json::parse(R"(["js", "x", ["a", "b"], "in", {"K": "v"}, 9])").value()).value();
  EXPECT_EQ(full.language, L::Js);
  EXPECT_EQ(full.dependencies, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.stdin_text, std::optional<std::string>("in"));
  EXPECT_EQ(full.env.at("K"), "v");
  EXPECT_EQ(full.timeout_secs, std::optional<std::uint64_t>(9));
}

// Keys come out in alphabetical order, and the two text fields are written as stdout and stderr.
// The start and finish times are not part of this form.
TEST(ExecResultJson, ExactKeysAndNullExitCode) {
  ExecResult r;
  r.exec_id = "exec-1";
  r.stdout_text = "out";
  r.exit_code = 0;
  r.success = true;
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"exec_id":"exec-1","exit_code":0,"stderr":"","stdout":"out","success":true,"timed_out":false})");
  // An execution without an exit code keeps the key and writes null.
  r.exit_code.reset();
  EXPECT_TRUE(r.to_json()["exit_code"].is_null());
}

// Each kind puts its own prefix before the detail; the timeout carries no detail. For the io case
// the 2 is the system's error number for a missing file, and the words before it are the system's
// message.
TEST(SandboxErrors, DisplayTexts) {
  const std::vector<std::pair<SandboxError, std::string>> cases = {
      {SandboxError::not_supported("requested sandbox backend is not available on this harness"),
       "not supported by this backend: requested sandbox backend is not available on this harness"},
      {SandboxError::backend("boom"), "backend error: boom"},
      {SandboxError::timeout(), "operation timed out"},
      {SandboxError::not_found("sbx-1"), "sandbox not found: sbx-1"},
      {SandboxError::budget("max concurrent sandboxes (2) reached"),
       "budget violation: max concurrent sandboxes (2) reached"},
      {SandboxError::guest_agent("no such file: a"), "guest agent error: no such file: a"},
      {SandboxError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error: No such file or directory (os error 2)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(BackendSelection, ReadingAndDebugForms) {
  struct Case {
    const char* json;
    // Holds the debug form when ok is true and the error text when it is false.
    std::string debug_or_error;
    bool ok;
  };
  // Docker's image is optional, while remote cannot do without its endpoint. Fields a kind does
  // not use are dropped, as with mock's image. A quote inside a value is escaped in the debug
  // form, so py:3"x prints as "py:3\"x".
  const std::vector<Case> cases = {
      {R"({"kind": "auto"})", "Auto", true},
      {R"({"kind": "mock", "image": "ignored"})", "Mock", true},
      {R"({"kind": "docker"})", "Docker { image: None }", true},
      {R"({"kind": "docker", "image": "py:3\"x"})", R"(Docker { image: Some("py:3\"x") })", true},
      {R"({"kind": "firecracker"})", "Firecracker", true},
      {R"({"kind": "remote", "endpoint": "grpc://h"})", R"(Remote { endpoint: "grpc://h" })", true},
      {R"({"kind": "remote"})", "missing field `endpoint`", false},
      {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier", false},
      {R"({"kind": "k8s"})",
       "unknown variant `k8s`, expected one of `auto`, `mock`, `docker`, `firecracker`, `remote`", false},
  };
  for (const auto& c : cases) {
    auto r = record::read<SandboxBackendSel>(json::parse(c.json).value());
    // An assert, because the next line reads either the value or the error depending on c.ok.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.json;
    EXPECT_EQ(c.ok ? backend_sel_debug(*r) : r.error().to_string(), c.debug_or_error) << c.json;
    if (c.ok) {
      // The comparison is between selections, not JSON texts, so the dropped image of the mock row
      // does not matter.
      EXPECT_EQ(record::read<SandboxBackendSel>(backend_sel_to_json(*r)).value(), *r) << "round trip";
    }
  }
}

// The kind key tells a reader which event it has, and keys are sorted, so the texts can be
// compared exactly. Profiles and languages appear under their lower-case wire names, such as
// rust_only, not the debug names used in error texts. A missing exit code is written as null and
// not left out.
TEST(SandboxEvents, JsonFormOfEveryKind) {
  const std::vector<std::pair<SandboxEvent, std::string>> cases = {
      {{events::Created{"sbx-1", 0, P::RustOnly}}, R"({"boot_ms":0,"id":"sbx-1","kind":"created","profile":"rust_only"})"},
      {{events::ExecStarted{"sbx-1", L::Js}}, R"({"id":"sbx-1","kind":"exec_started","language":"js"})"},
      {{events::ExecEnded{"sbx-1", "exec-1", 0, 12}},
       R"({"elapsed_ms":12,"exec_id":"exec-1","exit_code":0,"id":"sbx-1","kind":"exec_ended"})"},
      {{events::ExecEnded{"sbx-1", "exec-1", std::nullopt, 0}},
       R"({"elapsed_ms":0,"exec_id":"exec-1","exit_code":null,"id":"sbx-1","kind":"exec_ended"})"},
      {{events::ExecError{"sbx-1", "backend error: x"}}, R"({"error":"backend error: x","id":"sbx-1","kind":"exec_error"})"},
      {{events::Forked{"sbx-1", "sbx-2", "snap-1"}}, R"({"child":"sbx-2","kind":"forked","parent":"sbx-1","snapshot":"snap-1"})"},
      {{events::Destroyed{"sbx-1"}}, R"({"id":"sbx-1","kind":"destroyed"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json::dump(event.to_json()), text);
}

// The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters. With its prefix a sandbox
// id is therefore 40 long, and the other two are 41.
TEST(Ids, PrefixedVersionFourUuids) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {new_sandbox_id(), "sbx-"}, {new_exec_id(), "exec-"}, {new_snapshot_id(), "snap-"}};
  for (const auto& [id, prefix] : ids) {
    EXPECT_EQ(id.rfind(prefix, 0), 0u);
    EXPECT_EQ(id.size(), prefix.size() + 36);
  }
  // Two calls in a row must differ, since ids are what tells sandboxes apart.
  EXPECT_NE(new_sandbox_id(), new_sandbox_id());
}

}  // namespace
}  // namespace kelvo::sandbox
