#pragma once
// The two builtin hook functions the hook registry installs under their names. Both are
// plain synchronous functions without shared state, safe to run on several threads at once.
//
//   redact_secrets({"text": "key sk-abc…"})        -> {"text": "key [REDACTED]"}
//   record_to_jsonl({"path": "logs/a.jsonl", "entry": {...}}) -> {"wrote": "logs/a.jsonl"}
//
// record_to_jsonl writes only inside the host root (default_root(): KELVO_HOST_ROOT, else
// ~/.kelvo/host): the payload comes from whoever dispatches the event, and a hook must not
// become a way to append to any file the process can reach. A relative path is taken under
// the root; an absolute one must lie under it. Every component must be a plain name (no
// "." or ".."), and no component is followed through a symbolic link. Folders are not
// created.
#include <filesystem>

#include "core/json.hpp"
#include "host/error.hpp"

namespace kelvo::host {

// Never fails.
json::Value redact_secrets(const json::Value& payload);
Result<json::Value> record_to_jsonl(const json::Value& payload);
// The same, confined under `root` instead of the default root.
Result<json::Value> record_to_jsonl_under(const std::filesystem::path& root, const json::Value& payload);

}  // namespace kelvo::host
