/*
 * Replaces the strategies and the model behind an agent with fakes that record what they were
 * given and act as a test scripts them. The fake strategies share one path, play(), which counts
 * the call, notes the budget share and then waits, fails or spends before the fake hands back its
 * canned result. A test sets scripts and results first, drives the turn through run_on_pool(), and
 * reads the recorded calls, requests and events once the turn has ended. Mutexes guard the
 * recorded collections because parts of a turn may overlap on pool threads.
 */
#pragma once
// Shared helpers of the agent tests: a runtime, scripted strategies and inference clients,
// and an event recorder.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/interfaces.hpp"
#include "callable/fn_callable.hpp"
#include "core/event.hpp"
#include "core/event_bus.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace kelvo::agent::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-agt", 4); }

// Only a guard against hangs: every wait in these tests is expected to end far sooner.
inline constexpr auto kHangGuard = std::chrono::seconds(5);

// Blocks the calling test thread until the task ends. The error handled here is that of the task
// itself, such as an escaped exception; when T is a Result, an error inside it is returned to the
// caller as an ordinary value.
template <class T>
T run_on_pool(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) {
    // GoogleTest's fatal assertions need a function returning void, so the failure is recorded
    // here and the throw leaves the function, as there is no T to return.
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("task ended without a value");
  }
  return std::move(r.value());
}

// Waits (asynchronously) until `ready` holds; false when the hang guard ran out first.
inline Task<bool> wait_until(std::function<bool()> ready) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // The condition is tested before the deadline, so one that already holds returns true without a
  // sleep, even when the guard has run out meanwhile.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    // Suspends the coroutine instead of blocking its thread, which leaves the thread free for the
    // very task being waited for.
    co_await runtime::sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

// Lets a test require that several strategies are in progress at the same time: each one
// arrives and then waits for the others.
struct Rendezvous {
  explicit Rendezvous(int n) : expected(n) {}
  const int expected;
  std::atomic<int> arrived{0};

  Task<Result<void>> meet() {
    // The count never goes down, so one object serves one meeting: after n arrivals, any later
    // caller passes straight through.
    arrived.fetch_add(1);
    const bool all = co_await wait_until([this] { return arrived.load() >= expected; });
    if (!all) co_return AgentError::strategy("strategies were not in progress together");
    co_return Result<void>();
  }
};

// What every scripted strategy can be told to do with its budget share.
struct StrategyScript {
  // Taken from the share with consume(); a failing consume ends the call with its error.
  std::uint32_t consume = 0;
  // Takes effect after the rendezvous and before consume, so a strategy scripted to fail spends
  // nothing of its share.
  std::optional<AgentError> fail;
  std::shared_ptr<Rendezvous> rendezvous;
};

// The parameters are references kept across suspension, so they must outlive the coroutine; the
// fakes see to that by passing their own members and awaiting the task before they return.
inline Task<Result<void>> play(const StrategyScript& script, TokenBudget& budget, std::atomic<int>& calls,
                               std::uint32_t& seen_share, std::mutex& m) {
  calls.fetch_add(1);
  {
    // The inner block releases the lock before the rendezvous is awaited. The share is read before
    // anything is consumed, so seen_share is the amount granted, not what is left.
    std::lock_guard lock(m);
    seen_share = budget.remaining;
  }
  if (script.rendezvous) {
    auto meeting = script.rendezvous->meet();
    auto met = co_await std::move(meeting);
    if (!met) co_return met.error();
  }
  if (script.fail) co_return *script.fail;
  if (auto spent = budget.consume(script.consume); !spent) co_return spent.error();
  co_return Result<void>();
}

class FakeInstructions final : public InstructionStrategy {
 public:
  FakeInstructions(std::string prompt, std::uint32_t estimate) : prompt_(std::move(prompt)), estimate_(estimate) {}
  StrategyScript script;
  std::atomic<int> calls{0};
  std::uint32_t seen_share = 0;

  Task<Result<RenderedInstructions>> resolve(const AgentContext& context, TokenBudget& budget) override {
    auto played = play(script, budget, calls, seen_share, m_);
    auto ok = co_await std::move(played);
    if (!ok) co_return ok.error();
    {
      std::lock_guard lock(m_);
      // Reached only after play() succeeded, so a scripted failure leaves seen_context as it was.
      seen_context = context;
    }
    RenderedInstructions rendered;
    rendered.system_prompt = prompt_;
    rendered.estimated_tokens = estimate_;
    co_return rendered;
  }

  AgentContext seen_context;

 private:
  std::mutex m_;
  std::string prompt_;
  std::uint32_t estimate_;
};

class FakeMemory final : public MemoryStrategy {
 public:
  StrategyScript script;
  std::vector<MemoryChunk> chunks;
  std::optional<AgentError> store_fails;
  std::atomic<int> calls{0};
  std::uint32_t seen_share = 0;

  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext&, TokenBudget& budget) override {
    auto played = play(script, budget, calls, seen_share, m_);
    auto ok = co_await std::move(played);
    if (!ok) co_return ok.error();
    co_return chunks;
  }

  Task<Result<void>> store(MemoryItem item) override {
    {
      std::lock_guard lock(m_);
      // The item is recorded before store_fails is looked at, so stored() counts attempts,
      // including those answered with an error.
      stored_.push_back(std::move(item));
    }
    if (store_fails) co_return *store_fails;
    co_return Result<void>();
  }

  std::vector<MemoryItem> stored() const {
    std::lock_guard lock(m_);
    return stored_;
  }

 private:
  mutable std::mutex m_;
  std::vector<MemoryItem> stored_;
};

class FakeSkills final : public SkillStrategy {
 public:
  StrategyScript script;
  std::atomic<int> calls{0};
  std::uint32_t seen_share = 0;

  Task<Result<std::vector<SkillRef>>> applicable(const AgentContext&, TokenBudget& budget) override {
    auto played = play(script, budget, calls, seen_share, m_);
    auto ok = co_await std::move(played);
    if (!ok) co_return ok.error();
    // The same skill comes back on each successful call; the system messages the tests expect
    // contain nothing of it.
    co_return std::vector<SkillRef>{SkillRef{"s1", "unused", 1}};
  }

 private:
  std::mutex m_;
};

class FakeTools final : public ToolStrategy {
 public:
  StrategyScript script;
  std::vector<ToolRef> refs;
  std::atomic<int> calls{0};
  std::uint32_t seen_share = 0;

  Task<Result<std::vector<ToolRef>>> select(const AgentContext&, TokenBudget& budget) override {
    auto played = play(script, budget, calls, seen_share, m_);
    auto ok = co_await std::move(played);
    if (!ok) co_return ok.error();
    co_return refs;
  }

 private:
  std::mutex m_;
};

// Answers the n-th request (0-based) with answer(n, request) and keeps every request.
class ScriptedInference final : public InferenceClient {
 public:
  using Answer = std::function<Result<InferenceResponse>(std::size_t, const InferenceRequest&)>;
  explicit ScriptedInference(Answer answer) : answer_(std::move(answer)) {}

  bool supports_streaming() const override { return false; }
  Task<Result<InferenceResponse>> complete(InferenceRequest request) override {
    std::size_t n;
    {
      std::lock_guard lock(m_);
      // Number and entry are taken under one lock, so request n is found at index n of requests()
      // even when calls overlap.
      n = requests_.size();
      requests_.push_back(request);
    }
    // Called after the lock is released, so an answer may itself read requests(). Overlapping
    // calls would run the answer function concurrently.
    co_return answer_(n, request);
  }

  std::vector<InferenceRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  mutable std::mutex m_;
  std::vector<InferenceRequest> requests_;
  Answer answer_;
};

// The finish reason defaults to Stop, and a turn does not run the tool calls of such a response;
// pass ToolCalls when the tools should run.
inline InferenceResponse response(std::string text, std::vector<ParsedToolCall> calls = {},
                                  std::optional<FinishReason> finish = FinishReason::Stop, TokenUsage usage = {}) {
  InferenceResponse r;
  r.text = std::move(text);
  r.tool_calls = std::move(calls);
  r.finish_reason = finish;
  r.usage = usage;
  return r;
}

inline ParsedToolCall tool_call(std::string id, std::string name, std::string args) {
  ParsedToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments_raw = std::move(args);
  return call;
}

inline ToolRef tool_ref(std::string name, callable::CallFn fn) {
  ToolRef ref;
  // The id differs from the name on purpose of comparison: for "lookup" it is "id-lookup", so a
  // test can tell which of the two an event carries.
  ref.id = "id-" + name;
  ref.name = name;
  // The name is moved from here, so the two copies above have to be made first.
  ref.handle = callable::make_fn_callable(std::move(name), std::move(fn));
  return ref;
}

// Copies every event of a bus.
class EventLog {
 public:
  void attach(EventBus bus) {
    // The subscription keeps a pointer to this log, so the log has to stay alive and in place for
    // as long as the bus may publish.
    bus.subscribe([this](const Event& e) {
      std::lock_guard lock(m_);
      events_.push_back(e);
    });
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    // Works on the copy from events() and takes no lock of its own; holding the mutex here would
    // deadlock, since std::mutex is not recursive.
    for (const auto& e : events()) out.emplace_back(event_kind_name(e.kind));
    return out;
  }
  template <class K>
  std::vector<K> of() const {
    std::vector<K> out;
    for (const auto& e : events()) {
      if (const K* k = std::get_if<K>(&e.kind)) out.push_back(*k);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

inline const std::string& text_of(const ChatMessage& message) {
  // Static, so that a reference can be returned when the content is not a plain string; such a
  // message reads as empty text.
  static const std::string none;
  const auto* text = std::get_if<std::string>(&message.content);
  return text ? *text : none;
}

// "turn-17" -> 17.
inline std::uint64_t turn_number(const std::string& name) { return std::stoull(name.substr(5)); }

}  // namespace kelvo::agent::testing
