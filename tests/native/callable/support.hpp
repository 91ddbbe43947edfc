#pragma once
// Shared helpers of the callable tests: a runtime to run on and small scripted callables.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callable/callable.hpp"
#include "callable/fn_callable.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace kelvo::callable::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-call", 4); }

template <class T>
T run_on(runtime::Runtime& rt, Task<T> task) {
  auto r = runtime::block_on(rt, std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("task ended without a value");
  }
  return std::move(r.value());
}

// Calls `c` on the shared pool runtime, keeping it alive for the whole call.
inline Result<json::Value> call(CallablePtr c, json::Value input = nullptr, CallContext ctx = {}) {
  return run_on(pool(), [](CallablePtr c, json::Value input, CallContext ctx) -> Task<Result<json::Value>> {
    co_return co_await c->call(std::move(input), std::move(ctx));
  }(std::move(c), std::move(input), std::move(ctx)));
}

inline CallablePtr constant(std::string label, json::Value value) {
  return make_fn_callable(std::move(label), [value](json::Value, CallContext) -> Task<Result<json::Value>> {
    co_return value;
  });
}

inline CallablePtr failing(std::string label, AgentError error) {
  return make_fn_callable(std::move(label), [error](json::Value, CallContext) -> Task<Result<json::Value>> {
    co_return error;
  });
}

// A callable that records what each call saw and answers from a script: the n-th call
// (0-based) gets answer(n, input, ctx).
class Scripted {
 public:
  using Answer = std::function<Result<json::Value>(std::size_t, const json::Value&, CallContext&)>;
  struct Seen {
    json::Value input;
    std::vector<std::string> trace;
    std::chrono::steady_clock::time_point at;
  };

  Scripted(std::string label, Answer answer) : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    callable_ = make_fn_callable(std::move(label), [st = state_](json::Value input, CallContext ctx) -> Task<Result<json::Value>> {
      std::size_t n;
      {
        std::lock_guard lock(st->m);
        n = st->seen.size();
        st->seen.push_back(Seen{input, ctx.trace, std::chrono::steady_clock::now()});
      }
      co_return st->answer(n, input, ctx);
    });
  }

  const CallablePtr& callable() const { return callable_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(state_->m);
    return state_->seen;
  }
  std::size_t calls() const { return seen().size(); }

 private:
  struct State {
    std::mutex m;
    std::vector<Seen> seen;
    Answer answer;
  };
  std::shared_ptr<State> state_;
  CallablePtr callable_;
};

}  // namespace kelvo::callable::testing
