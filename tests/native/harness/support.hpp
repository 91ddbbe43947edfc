#pragma once
// Shared helpers of the harness tests: a runtime to run on, scripted strategies and an
// event recorder.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_bus.hpp"
#include "harness/harness.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::harness::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-harn", 2); }

template <class T>
T run_on_pool(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("task ended without a value");
  }
  return std::move(r.value());
}

inline Result<json::Value> run(HarnessPtr h) {
  return run_on_pool([](HarnessPtr h) -> Task<Result<json::Value>> { co_return co_await h->run(); }(std::move(h)));
}

// A copy of what a strategy was shown.
struct Seen {
  std::uint64_t iteration = 0;
  json::Value working_memory;
  std::vector<StepEvent> history;
  std::uint32_t remaining_tokens = 0;
};

// A loop strategy answering from a function of the state; records every state it saw.
class ScriptedLoop final : public LoopStrategy {
 public:
  using Answer = std::function<Result<StepOutcome>(const HarnessState&)>;
  explicit ScriptedLoop(Answer answer) : answer_(std::move(answer)) {}

  Task<Result<StepOutcome>> step(const HarnessState& state) override {
    {
      std::lock_guard lock(m_);
      seen_.push_back(Seen{state.iteration, state.working_memory, state.history, state.remaining_tokens});
    }
    co_return answer_(state);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  Answer answer_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

// A termination strategy answering from a function of the state; counts its checks.
class ScriptedTermination final : public TerminationStrategy {
 public:
  using Answer = std::function<Result<Verdict>(const HarnessState&)>;
  explicit ScriptedTermination(Answer answer) : answer_(std::move(answer)) {}

  Task<Result<Verdict>> should_terminate(const HarnessState& state) override {
    checks_.fetch_add(1);
    co_return answer_(state);
  }
  int checks() const { return checks_.load(); }

 private:
  Answer answer_;
  std::atomic<int> checks_{0};
};

// Keeps the harness_iteration payloads a bus delivers.
class Recorder {
 public:
  explicit Recorder(EventBus& bus) {
    bus.subscribe([st = state_](const Event& e) {
      if (auto* it = std::get_if<events::HarnessIteration>(&e.kind)) {
        std::lock_guard lock(st->m);
        st->events.push_back(*it);
      }
    });
  }
  std::vector<events::HarnessIteration> events() const {
    std::lock_guard lock(state_->m);
    return state_->events;
  }

 private:
  struct State {
    std::mutex m;
    std::vector<events::HarnessIteration> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline HarnessSpec spec(std::string id = "h1", std::uint32_t tokens = 8000) {
  HarnessSpec s;
  s.id = std::move(id);
  s.version = *semver::parse("1.0.0");
  s.initial_token_budget = tokens;
  return s;
}

inline StepOutcome continue_with(json::Value wm, std::string label) { return ContinueStep{std::move(wm), std::move(label)}; }
inline StepOutcome done_with(json::Value out, std::string label) { return DoneStep{std::move(out), std::move(label)}; }

}  // namespace kelvo::harness::testing
