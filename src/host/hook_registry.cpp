/*
 * Keeps registered hooks and runs the ones an event selects, each as its own task. dispatch copies
 * the hook list, filters it, and spawns run_bounded around each chosen hook's outcome; run_bounded
 * folds value, error, exception, cancellation and timeout into one HookResult, and dispatch joins
 * the tasks in the order it started them. Copies of a registry share one State, so its mutex
 * guards both the builtin table and the hook list for all of them.
 */
#include "host/hook_registry.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/time.hpp"
#include "host/builtin_hooks.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace kelvo::host {

namespace {

template <class F>
BuiltinHook make_builtin(F f) {
  return std::make_shared<const std::function<Result<json::Value>(const json::Value&)>>(std::move(f));
}

HookResult result_for(const std::string& id, const std::string& event, HookWhen when) {
  HookResult r;
  r.hook_id = id;
  r.event = event;
  r.when = when;
  return r;
}

// Clears the output as well, so a failed result carries only its reason.
void set_failed(HookResult& r, std::string error) {
  r.ok = false;
  r.error = std::move(error);
  r.output.reset();
}

std::string ended_without_outcome(const runtime::JoinError& e) {
  if (e.is_panic()) return fmt::format("hook panicked: {}", e.panic_message());
  if (e.is_cancelled()) return "hook cancelled";
  return fmt::format("hook task failed: {}", e.to_string());
}

// The outcome of a builtin, computed in the task's first step; an exception escaping it is
// the hook's crash, which its result reports.
Task<Result<json::Value>> call_builtin(BuiltinHook fn, json::Value payload) {
  // The coroutine owns its copies of fn and payload, so the references used during the call stay
  // valid whatever the dispatcher does.
  co_return (*fn)(payload);
}

Task<Result<json::Value>> external_outcome() {
  co_return HostError::message(HostErrorKind::HookDispatch, "external hook callables are wired in M9");
}

}  // namespace

bool hook_matches(const std::map<std::string, json::Value>& match, const json::Value& payload) {
  if (match.empty()) return true;
  if (!payload.is_object()) return false;
  for (const auto& [key, expected] : match) {
    // One missing key or unequal value rejects the payload; extra payload keys are ignored, so {a:
    // 1} selects {a: 1, b: 2} but not {a: 1.0}.
    auto it = payload.find(key);
    if (it == payload.end() || !json::strict_equal(*it, expected)) return false;
  }
  return true;
}

HookRegistry::HookRegistry() : state_(std::make_shared<State>()) {
  state_->builtins.emplace("redact_secrets",
                           make_builtin([](const json::Value& p) -> Result<json::Value> { return redact_secrets(p); }));
  state_->builtins.emplace("record_to_jsonl",
                           make_builtin([](const json::Value& p) { return record_to_jsonl(p); }));
}

BuiltinHook HookRegistry::builtin(const std::string& name) const {
  std::lock_guard lock(state_->m);
  auto it = state_->builtins.find(name);
  // The returned pointer shares ownership, so the function can be called after the lock is gone;
  // an unknown name gives null.
  return it == state_->builtins.end() ? nullptr : it->second;
}

void HookRegistry::add(RegisteredHook hook) const {
  std::lock_guard lock(state_->m);
  state_->hooks.push_back(std::move(hook));
}

std::vector<RegisteredHook> HookRegistry::snapshot() const {
  std::lock_guard lock(state_->m);
  return state_->hooks;
}

std::optional<HookRegistry::RegisterError> HookRegistry::register_builtin(
    std::string id, std::string event, std::string_view when, std::map<std::string, json::Value> match,
    std::uint64_t timeout_ms) const {
  auto phase = parse_hook_when(when);
  if (!phase) return RegisterError{phase.error()};
  // Looked up before id is moved into the new hook. The lock is released between this and add,
  // which takes it again, as the mutex is not recursive.
  BuiltinHook fn = builtin(id);
  if (!fn) return RegisterError{fmt::format("no builtin `{}`", id)};
  add(RegisteredHook{std::move(id), std::move(event), HookAction(std::move(fn)), std::move(match), timeout_ms, *phase});
  return std::nullopt;
}

namespace detail {

Task<HookResult> run_bounded(std::string id, std::string event, HookWhen when, std::uint64_t timeout_ms,
                             Task<Result<json::Value>> outcome) {
  const auto start = time::monotonic_now();
  HookResult r = result_for(id, event, when);
  auto ex = co_await boost::asio::this_coro::executor;
  // The outcome's first steps run here, before the deadline is looked at: an outcome that is
  // ready at once (every builtin) is never cut short.
  auto handle = runtime::spawn_here_with_locals(ex, runtime::detail::locals_of(ex), std::move(outcome));
  // Stays empty only when the deadline wins; the failure is then already in r.
  std::optional<runtime::JoinResult<Result<json::Value>>> joined;
  if (handle.is_finished()) {
    joined.emplace(co_await handle.join());
  } else {
    // A timeout of 0 still waits 1 ms.
    const auto limit = std::chrono::milliseconds(std::max<std::uint64_t>(timeout_ms, 1));
    auto raced = co_await runtime::select(handle.join(), runtime::sleep(limit));
    if (raced.index() == 0) {
      joined.emplace(std::move(std::get<0>(raced)));
    } else {
      // The task is asked to stop but not joined, so the result need not wait for it to unwind.
      handle.abort();
      set_failed(r, fmt::format("timed out after {}ms", timeout_ms));
    }
  }
  if (joined) {
    // Two layers can fail: the join, when the task threw or was cancelled, and the Result the hook
    // itself returned.
    if (!*joined) {
      set_failed(r, ended_without_outcome(joined->error()));
    } else if (auto& value = **joined; value) {
      r.ok = true;
      r.output = std::move(*value);
    } else {
      set_failed(r, value.error().to_string());
    }
  }
  r.duration_ms = time::elapsed_ms(start);
  co_return r;
}

}  // namespace detail

Task<std::vector<HookResult>> HookDispatcher::dispatch(std::string event, HookWhen when, json::Value payload) const {
  // This copy must outlive the loops below and stay unchanged, since started keeps pointers into
  // it.
  std::vector<RegisteredHook> hooks = registry_.snapshot();
  // Posted, never run inline: started from a worker, a task would otherwise run its first
  // steps (the whole of a builtin) on this thread before the next hook is even started.
  const boost::asio::any_io_executor ex = boost::asio::require(
      runtime::detail::base_executor(co_await boost::asio::this_coro::executor), boost::asio::execution::blocking.never);

  struct Started {
    const RegisteredHook* hook;
  };
  std::vector<Started> started;
  runtime::TaskGroup<HookResult> tasks;
  for (const RegisteredHook& hook : hooks) {
    if (hook.event != event) continue;
    // A Pre dispatch takes hooks marked pre or both.
    if (hook.when != HookWhen::Both && hook.when != when) continue;
    if (!hook_matches(hook.match, payload)) continue;
    Task<Result<json::Value>> outcome =
        std::holds_alternative<BuiltinHook>(hook.action)
            ? call_builtin(std::get<BuiltinHook>(hook.action), payload)
            : external_outcome();
    tasks.push_back(runtime::spawn(ex, detail::run_bounded(hook.id, hook.event, when, hook.timeout_ms,
                                                           std::move(outcome))));
    // Pushed in step with tasks, so index i names the same hook in both.
    started.push_back(Started{&hook});
  }

  std::vector<HookResult> results;
  results.reserve(started.size());
  for (std::size_t i = 0; i < started.size(); ++i) {
    // Every task is started before the first join, so waiting here in order does not hold back
    // later hooks; it only fixes the order of results.
    auto joined = co_await tasks[i].join();
    if (joined) {
      results.push_back(std::move(*joined));
    } else {
      // The hook's task itself ended abnormally: it still gets its line in the results.
      HookResult r = result_for(started[i].hook->id, started[i].hook->event, when);
      set_failed(r, ended_without_outcome(joined.error()));
      results.push_back(std::move(r));
    }
  }
  co_return results;
}

}  // namespace kelvo::host
