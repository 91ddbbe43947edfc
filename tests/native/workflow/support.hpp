/*
 * Builds a runner's steps out of scripted callables and turns what happened into values a test can
 * compare. A Recorder becomes a step through step(), run() drives the workflow to its end on the
 * shared test runtime, and the Recorder's snapshots then show what each call received. log_of()
 * gives the other view, the events stored for the run of one input, as text lines. It finds that
 * run by its input, so it needs the same runner and an equal input to the one given to run().
 */
#pragma once
// Shared helpers of the workflow tests: runtimes, scripted steps and event-log readers.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../callable/support.hpp"
#include "callable/fn_callable.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "workflow/event_log.hpp"
#include "workflow/runner.hpp"
#include "workflow/workflow.hpp"

namespace kelvo::workflow::testing {

// The callable kit's test runtime and its run_on serve these tests too.
using callable::testing::pool;
using callable::testing::run_on;

// Both arguments are taken by value so that the coroutine frame owns them; a reference could
// dangle once the task suspends.
inline Task<Result<json::Value>> run_task(std::shared_ptr<WorkflowRunner> runner, json::Value input) {
  Task<Result<json::Value>> running = run_workflow_dag(std::move(runner), std::move(input));
  co_return co_await std::move(running);
}

// The runner is copied into the task, so the caller keeps its own pointer and can pass the same
// runner to log_of afterwards.
inline Result<json::Value> run(const std::shared_ptr<WorkflowRunner>& runner, json::Value input = nullptr) {
  return run_on(pool(), run_task(runner, std::move(input)));
}

// A step callable that records every input it gets and answers answer(n, input) for its
// n-th call (0-based).
class Recorder {
 public:
  using Answer = std::function<Result<json::Value>(std::size_t, const json::Value&)>;

  // The callable captures the shared state, not the Recorder, so it may outlive the Recorder, and
  // copies of a Recorder read the same record.
  explicit Recorder(std::string label, Answer answer = {}) : st_(std::make_shared<State>()) {
    st_->answer = std::move(answer);
    callable_ = callable::make_fn_callable(
        std::move(label), [st = st_](json::Value input, callable::CallContext ctx) -> Task<Result<json::Value>> {
          std::size_t n;
          {
            // Taking the index and storing input and context under one lock makes n the position
            // of this call in both vectors, even when steps run in parallel. The lock is released
            // before the answer runs, so answers may overlap and must cope with that.
            std::lock_guard lock(st->m);
            n = st->inputs.size();
            st->inputs.push_back(input);
            st->contexts.push_back(ctx);
          }
          // With no answer given, the step passes its input on unchanged.
          if (!st->answer) co_return input;
          co_return st->answer(n, input);
        });
  }

  const callable::CallablePtr& callable() const { return callable_; }
  Step step() const { return Invoke{callable_}; }
  // Returns a copy made under the lock, so a test can walk it while steps are still running.
  std::vector<json::Value> inputs() const {
    std::lock_guard lock(st_->m);
    return st_->inputs;
  }
  std::vector<callable::CallContext> contexts() const {
    std::lock_guard lock(st_->m);
    return st_->contexts;
  }
  // Counts calls that failed too, because the input is stored before the answer is computed.
  std::size_t calls() const { return inputs().size(); }

 private:
  struct State {
    std::mutex m;
    std::vector<json::Value> inputs;
    std::vector<callable::CallContext> contexts;
    // Set before the callable is made and only read afterwards, which is why it is used without
    // the lock.
    Answer answer;
  };
  std::shared_ptr<State> st_;
  callable::CallablePtr callable_;
};

// Appends a tag to an object input: {"seen": [..., tag]}.
inline Recorder tagging(std::string tag) {
  return Recorder(tag, [tag](std::size_t, const json::Value& in) -> Result<json::Value> {
    // Input that is not an object is replaced by an empty one, so null through "a" and then "b"
    // gives {"seen": ["a", "b"]}.
    json::Value out = in.is_object() ? in : json::Value::object();
    out["seen"].push_back(tag);
    return out;
  });
}

// Call 0 fails with a tool error carrying the message; from call 1 on the input comes back with
// "fixed" set to true. The call number lives in the shared state, so copies of this Recorder fail
// once between them, not once each.
inline Recorder failing_once(std::string label, std::string message) {
  return Recorder(label, [message](std::size_t n, const json::Value& in) -> Result<json::Value> {
    if (n == 0) return AgentError::tool(message);
    json::Value out = in;
    out["fixed"] = true;
    return out;
  });
}

class ConstPredicate final : public Predicate {
 public:
  explicit ConstPredicate(bool answer) : answer_(answer) {}
  bool evaluate(const json::Value&) const override { return answer_; }

 private:
  bool answer_;
};

inline PredicatePtr always(bool answer) { return std::make_shared<ConstPredicate>(answer); }

// One line per event, for comparing logs: "started a wf/a", "completed a {...}",
// "failed a <text>", "finished true".
inline std::string describe(const WorkflowEvent& e) {
  // Only the started line carries the path. The last line uses std::get, so an event kind added to
  // the variant without a branch here throws std::bad_variant_access.
  if (const auto* s = std::get_if<StepStarted>(&e)) return "started " + s->step + " " + s->path;
  if (const auto* c = std::get_if<StepCompleted>(&e)) return "completed " + c->step + " " + json::dump(*c->output);
  if (const auto* f = std::get_if<StepFailed>(&e)) return "failed " + f->step + " " + f->error;
  return std::string("finished ") + (std::get<RunFinished>(e).succeeded ? "true" : "false");
}

inline std::vector<std::string> log_of(const WorkflowRunner& runner, const json::Value& input) {
  // A cast to a reference throws std::bad_cast if the runner was built with another kind of event
  // store.
  auto& log = dynamic_cast<WorkflowEventLog&>(*runner.events());
  std::vector<std::string> out;
  for (const WorkflowEvent& e : log.snapshot(runner.run_id_for(input))) out.push_back(describe(e));
  return out;
}

}  // namespace kelvo::workflow::testing
