#pragma once
// The hook registry and dispatcher: named builtin hook functions, an ordered list of
// registered hooks, and a dispatch that runs every hook selected for an (event, phase,
// payload) as its own task and reports one HookResult per selected hook, in selection order.
//
//   HookRegistry reg;                                    // holds the two builtins, no hooks
//   reg.add({"redact_secrets", "on_reply", *reg.builtin("redact_secrets"), {}, 1000, HookWhen::Post});
//   auto results = co_await HookDispatcher(reg).dispatch("on_reply", HookWhen::Post, payload);
//
// Selection, in list order: the hook's event equals the dispatched one byte for byte; its
// phase is both or the dispatched phase (so a "both" dispatch runs only "both" hooks); its
// match map is empty, or the payload is an object holding every match key with a strictly
// equal JSON value (1 and 1.0 differ).
//
// Every selected hook yields a result: a hook that returned a value is ok; one that returned
// an error, ran past its deadline, threw or whose task was cancelled is reported with ok
// false and the reason, never dropped. The deadline (timeout_ms, at least 1 ms) bounds only
// waiting for an outcome that was not ready when the hook was called; a synchronous builtin
// is reported with its own outcome however long it took.
//
// Locking: the registry's mutex is held for a lookup, an append or a snapshot copy, never
// while a hook runs. Each dispatch works on its own snapshot and each hook on its own copy
// of the payload.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"
#include "host/hook_definition.hpp"
#include "runtime/task.hpp"

namespace kelvo::host {

// A synchronous, thread-safe hook function: the payload in, a value or an error out.
using BuiltinHook = std::shared_ptr<const std::function<Result<json::Value>(const json::Value&)>>;

// An outside callable described by JSON. Nothing runs it: dispatching one reports an error.
struct ExternalAction {
  json::Value descriptor;
};
using HookAction = std::variant<BuiltinHook, ExternalAction>;

struct RegisteredHook {
  std::string id;
  std::string event;
  HookAction action;
  std::map<std::string, json::Value> match;
  std::uint64_t timeout_ms = 1000;
  HookWhen when = HookWhen::Post;
};

struct HookResult {
  std::string hook_id;
  std::string event;
  HookWhen when = HookWhen::Post;  // the dispatched phase, not the hook's own
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
  std::optional<json::Value> output;
};

// Whether `match` selects `payload`.
bool hook_matches(const std::map<std::string, json::Value>& match, const json::Value& payload);

class HookRegistry {
 public:
  // "redact_secrets" and "record_to_jsonl" installed; no hooks.
  HookRegistry();

  // Exact, case-sensitive name.
  BuiltinHook builtin(const std::string& name) const;
  // Appends; ids need not be unique.
  void add(RegisteredHook hook) const;
  std::vector<RegisteredHook> snapshot() const;

  // The registration the Python face offers: parses `when` ("bad when `{}`"), looks the
  // builtin up by `id` ("no builtin `{}`") and appends. Errors leave the registry unchanged.
  struct RegisterError {
    std::string message;
  };
  std::optional<RegisterError> register_builtin(std::string id, std::string event, std::string_view when,
                                                std::map<std::string, json::Value> match,
                                                std::uint64_t timeout_ms) const;

 private:
  struct State {
    std::mutex m;
    std::map<std::string, BuiltinHook> builtins;
    std::vector<RegisteredHook> hooks;
  };
  std::shared_ptr<State> state_;
};

class HookDispatcher {
 public:
  explicit HookDispatcher(HookRegistry registry) : registry_(std::move(registry)) {}

  // Must run on a multi-threaded runtime: each selected hook is a task of its own there.
  // Never fails.
  Task<std::vector<HookResult>> dispatch(std::string event, HookWhen when, json::Value payload) const;

 private:
  HookRegistry registry_;
};

namespace detail {
// One hook's outcome under its deadline: `outcome` is started at once; when it has not ended
// by the time it first waits, the wait is bounded by max(timeout_ms, 1) milliseconds.
Task<HookResult> run_bounded(std::string id, std::string event, HookWhen when, std::uint64_t timeout_ms,
                             Task<Result<json::Value>> outcome);
}  // namespace detail

}  // namespace kelvo::host
