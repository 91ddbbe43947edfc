#pragma once
// Lifecycle events of the sandbox harness. Python reads them as dicts made from to_json(),
// whose "kind" names the variant; a Forked event names parent and child and has no "id".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "sandbox_core/request.hpp"

namespace kelvo::sandbox {

namespace events {
struct Created {
  std::string id;
  std::uint64_t boot_ms = 0;
  SandboxProfile profile = SandboxProfile::PythonOnly;
};
struct ExecStarted {
  std::string id;
  Language language = Language::Bash;
};
struct ExecEnded {
  std::string id;
  std::string exec_id;
  std::optional<std::int32_t> exit_code;
  std::uint64_t elapsed_ms = 0;
};
struct ExecError {
  std::string id;
  std::string error;  // the SandboxError's display text
};
struct Forked {
  std::string parent;
  std::string child;
  std::string snapshot;
};
struct Destroyed {
  std::string id;
};
}  // namespace events

struct SandboxEvent {
  std::variant<events::Created, events::ExecStarted, events::ExecEnded, events::ExecError, events::Forked,
               events::Destroyed>
      kind;

  // "created" {id, profile, boot_ms}; "exec_started" {id, language}; "exec_ended" {id,
  // exec_id, exit_code (null when absent), elapsed_ms}; "exec_error" {id, error}; "forked"
  // {parent, child, snapshot}; "destroyed" {id}.
  json::Value to_json() const;
};

}  // namespace kelvo::sandbox
