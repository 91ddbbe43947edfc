/*
 * Checks registering hooks, choosing which of them a dispatch runs, and turning each outcome into
 * a result. A HookRegistry holds the hooks; a HookDispatcher built over it selects by event, phase
 * and payload match, runs the chosen hooks at the same time and returns their results in
 * registration order. Errors, crashes and timeouts come back as results instead of ending the
 * dispatch. The helpers fill the registry with small builtins, block on the asynchronous call and
 * reduce the results to hook ids.
 */
#include "host/hook_registry.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace kelvo::host {
namespace {

// The concurrency test below holds three hooks blocked at the same moment, so look at it before
// lowering the number of workers.
runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-hk", 4); }

// Blocks until the task ends. A failure of the runtime itself is thrown, which gtest reports as a
// failed test; a Result returned by the task is a separate layer and is handed to the caller.
template <class T>
T run(Task<T> t) {
  auto r = runtime::block_on(pool(), std::move(t));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

std::vector<HookResult> dispatch(const HookRegistry& reg, std::string event, HookWhen when, json::Value payload) {
  // The temporary dispatcher lives to the end of this full expression, and run blocks inside it,
  // so the dispatcher outlasts the task.
  return run(HookDispatcher(reg).dispatch(std::move(event), when, std::move(payload)));
}

BuiltinHook fn(std::function<Result<json::Value>(const json::Value&)> f) {
  return std::make_shared<const std::function<Result<json::Value>(const json::Value&)>>(std::move(f));
}

// A builtin that answers its own tag, to see which hooks ran.
BuiltinHook tag(std::string t) {
  return fn([t](const json::Value&) -> Result<json::Value> { return json::Value(t); });
}

// Registers a hook with a budget of 1000 ms. Without a function of its own, the hook answers its
// id.
void add(const HookRegistry& reg, std::string id, std::string event, HookWhen when,
         std::map<std::string, json::Value> match = {}, BuiltinHook f = nullptr) {
  // id is copied, not moved: the initialisers run left to right, and tag(id) still reads it after
  // the first member is set.
  reg.add({id, std::move(event), HookAction(f ? f : tag(id)), std::move(match), 1000, when});
}

std::vector<std::string> ran(const std::vector<HookResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.hook_id);
  return out;
}

TEST(HookRegistry, RegisterBuiltinChecksPhaseThenName) {
  HookRegistry reg;
  // Phase and name are both wrong here, and the phase is the one reported, so it is checked first.
  EXPECT_EQ(reg.register_builtin("nope", "e", "later", {}, 1000)->message, "bad when `later`");
  EXPECT_EQ(reg.register_builtin("nope", "e", "pre", {}, 1000)->message, "no builtin `nope`");
  EXPECT_EQ(reg.register_builtin("redact_secrets", "e", "Pre", {}, 1000)->message, "bad when `Pre`");
  EXPECT_TRUE(reg.snapshot().empty());
  // The call returns an error or nothing, so a false value means the hook was registered.
  EXPECT_FALSE(reg.register_builtin("redact_secrets", "e", "pre", {}, 1000));
  EXPECT_FALSE(reg.register_builtin("redact_secrets", "e", "pre", {}, 1000));
  ASSERT_EQ(reg.snapshot().size(), 2u);  // duplicates kept
  EXPECT_EQ(reg.builtin("Redact_secrets"), nullptr);
  EXPECT_NE(reg.builtin("record_to_jsonl"), nullptr);
}

TEST(HookDispatcher, SelectsByEventPhaseAndMatch) {
  HookRegistry reg;
  add(reg, "pre", "ev", HookWhen::Pre);
  add(reg, "post", "ev", HookWhen::Post);
  add(reg, "both", "ev", HookWhen::Both);
  add(reg, "other_event", "Ev", HookWhen::Both);
  add(reg, "tool_x", "ev", HookWhen::Both, {{"tool", "x"}});
  add(reg, "one", "ev", HookWhen::Both, {{"n", 1}});

  struct Case {
    HookWhen when;
    json::Value payload;
    std::vector<std::string> expected;
  };
  // Each pair in a hook's match must be in the payload, and further payload keys are ignored:
  // {"tool":"x","more":1} still selects tool_x. A hook with an empty match takes any payload. The
  // expected ids stand in registration order.
  const Case cases[] = {
      {HookWhen::Pre, json::Value::object(), {"pre", "both"}},
      {HookWhen::Post, json::Value::object(), {"post", "both"}},
      {HookWhen::Both, json::Value::object(), {"both"}},  // a "both" dispatch runs only "both" hooks
      {HookWhen::Pre, {{"tool", "x"}, {"more", 1}}, {"pre", "both", "tool_x"}},
      {HookWhen::Pre, {{"tool", "y"}}, {"pre", "both"}},
      {HookWhen::Pre, json::Value("tool"), {"pre", "both"}},  // not an object: only empty matches
      {HookWhen::Pre, json::Value::parse("[1]"), {"pre", "both"}},
      {HookWhen::Pre, json::Value::parse(R"({"n":1})"), {"pre", "both", "one"}},
      {HookWhen::Pre, json::Value::parse(R"({"n":1.0})"), {"pre", "both"}},  // 1 and 1.0 differ
  };
  for (const auto& c : cases) {
    auto rs = dispatch(reg, "ev", c.when, c.payload);
    EXPECT_EQ(ran(rs), c.expected) << c.payload.dump();
    for (const auto& r : rs) EXPECT_EQ(r.when, c.when);  // the dispatched phase is reported
  }
  // Event names are compared with their case, and a dispatch that selects nothing gives an empty
  // list.
  EXPECT_TRUE(dispatch(reg, "EV", HookWhen::Pre, {}).empty());
  EXPECT_TRUE(dispatch(HookRegistry(), "ev", HookWhen::Pre, {}).empty());
}

TEST(HookDispatcher, ResultsForBuiltins) {
  HookRegistry reg;
  ASSERT_FALSE(reg.register_builtin("record_to_jsonl", "e", "post", {}, 1000));
  ASSERT_FALSE(reg.register_builtin("redact_secrets", "e", "post", {}, 0));  // 0 ms still completes
  auto rs = dispatch(reg, "e", HookWhen::Post, {{"text", "api_key=abcdefgh"}});
  // The first hook fails for want of a `path`, and the second still runs and succeeds. A failed
  // hook has an error and no output, a successful one the reverse.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_FALSE(rs[0].ok);
  EXPECT_EQ(rs[0].error, "hook dispatch error: record_to_jsonl: missing `path`");
  EXPECT_EQ(rs[0].output, std::nullopt);
  EXPECT_EQ(rs[0].event, "e");
  EXPECT_TRUE(rs[1].ok) << rs[1].error.value_or("");
  EXPECT_EQ(rs[1].error, std::nullopt);
  // The whole `api_key=abcdefgh` text is replaced, key name included.
  EXPECT_EQ(rs[1].output, (json::Value{{"text", "[REDACTED]"}}));
}

// A hook that crashes still has its line in the results, in its place.
TEST(HookDispatcher, CrashedHookIsReportedNotDropped) {
  HookRegistry reg;
  add(reg, "a", "e", HookWhen::Post);
  add(reg, "boom", "e", HookWhen::Post, {}, fn([](const json::Value&) -> Result<json::Value> {
        throw std::runtime_error("kaput");
      }));
  add(reg, "c", "e", HookWhen::Post);
  reg.add({"ext", "e", HookAction(ExternalAction{json::Value("x")}), {}, 1000, HookWhen::Post});
  auto rs = dispatch(reg, "e", HookWhen::Post, nullptr);
  ASSERT_EQ(ran(rs), (std::vector<std::string>{"a", "boom", "c", "ext"}));
  EXPECT_FALSE(rs[1].ok);
  // A thrown exception is marked "hook panicked", while an error the hook returns is marked "hook
  // dispatch error".
  EXPECT_EQ(rs[1].error, "hook panicked: kaput");
  EXPECT_TRUE(rs[2].ok);
  EXPECT_EQ(rs[3].error, "hook dispatch error: external hook callables are wired in M9");
}

// The hooks of one dispatch run at the same time: each waits until all have started, which
// only finishes when none of them waits for another to end first.
TEST(HookDispatcher, HooksRunConcurrentlyResultsStayInOrder) {
  // The hooks share this state by reference. It stays valid because dispatch blocks this test
  // until the results are in.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  constexpr int kHooks = 3;
  auto rendezvous = [&](int delay_ms) {
    return fn([&, delay_ms](const json::Value&) -> Result<json::Value> {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Were the hooks run one after another, the first would wait here with arrived at 1. The
      // time limit keeps that from hanging the test, and the check for true below then fails.
      const bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kHooks; });
      return json::Value(all);
    });
  };
  HookRegistry reg;
  // The delays make the hooks arrive in the reverse of their registration order, so the order
  // checked below cannot come from arrivals.
  add(reg, "slow", "e", HookWhen::Post, {}, rendezvous(50));
  add(reg, "mid", "e", HookWhen::Post, {}, rendezvous(20));
  add(reg, "fast", "e", HookWhen::Post, {}, rendezvous(0));
  auto rs = dispatch(reg, "e", HookWhen::Post, {});
  ASSERT_EQ(ran(rs), (std::vector<std::string>{"slow", "mid", "fast"}));
  for (const auto& r : rs) EXPECT_EQ(r.output, json::Value(true)) << r.hook_id;
  // The slow hook sleeps at least 50 ms before it arrives, so its measured time cannot be shorter.
  EXPECT_GE(rs[0].duration_ms, 50u);
}

TEST(HookDeadline, BoundsOnlyAnOutcomeThatIsNotReady) {
  auto slow = []() -> Task<Result<json::Value>> {
    co_await runtime::sleep(std::chrono::seconds(5));
    co_return json::Value(1);
  };
  // The task sleeps for five seconds, so the deadline ends it first. A budget of 0 stops only work
  // that has to wait; the redact_secrets hook above finishes under the same budget.
  auto r = run(detail::run_bounded("h", "e", HookWhen::Pre, 0, slow()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timed out after 0ms");  // the stored timeout, though 1 ms was armed
  EXPECT_EQ(r.output, std::nullopt);

  auto soon = []() -> Task<Result<json::Value>> {
    co_await runtime::sleep(std::chrono::milliseconds(1));
    co_return json::Value(2);
  };
  auto ok = run(detail::run_bounded("h", "e", HookWhen::Pre, 5000, soon()));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.output, json::Value(2));

  // Throws after a suspension, unlike the boom hook above, so the crash appears only once the
  // awaited task resumes. It must be reported as a crash, not as a timeout.
  auto throws = []() -> Task<Result<json::Value>> {
    co_await runtime::sleep(std::chrono::milliseconds(1));
    throw std::runtime_error("late crash");
  };
  auto crashed = run(detail::run_bounded("h", "e", HookWhen::Pre, 5000, throws()));
  EXPECT_FALSE(crashed.ok);
  EXPECT_EQ(crashed.error, "hook panicked: late crash");
}

}  // namespace
}  // namespace kelvo::host
