#pragma once
// Runs a workflow on a JSON input: visits the steps in topological order, threading one
// current value through them, and records every step in the runner's event log.
//
// Runs are keyed by their input. A run records under run_id_for(input) and, before it
// starts, replays what earlier runs recorded there:
//   - an earlier run with the same input succeeded: its final output comes back at once and
//     nothing is executed or recorded;
//   - an earlier run with the same input failed or was dropped: the run resumes after the
//     completed steps, the first step it executes receiving the recorded output of the step
//     before it;
//   - otherwise the run starts from the first step with its input.
// Runs with different inputs proceed concurrently; a run whose input equals that of a run
// still in progress waits for it to end, then replays what it recorded, so one run id never
// holds two runs' events interleaved. The exception is a run started inside a step of a run
// with its runner and input (a Python step awaiting WorkflowRunner.run, say), which that run
// waits for: it goes ahead, its events interleaving with those of the run around it, and
// takes turns only with the other runs of its input nested in that same run (RunFrame).
//
// A branch step skips the target it did not choose, and every later step all of whose
// predecessors (by edges from steps) were skipped; skipped steps record nothing and leave
// the current value as it was. Connect a branch to its two targets with edges so that both
// come after it in the order.
//
//   auto runner = std::make_shared<WorkflowRunner>("wf-1", std::move(workflow));
//   Result<json::Value> out = co_await run_workflow_dag(runner, input);
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "callable/call_context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "workflow/event_log.hpp"
#include "workflow/workflow.hpp"

namespace kelvo::workflow {

class WorkflowRunner {
 public:
  // A runner over a new, empty WorkflowEventLog.
  WorkflowRunner(std::string id, Workflow workflow);
  WorkflowRunner(std::string id, Workflow workflow, std::shared_ptr<WorkflowEventStore> events);
  WorkflowRunner(const WorkflowRunner&) = delete;
  WorkflowRunner& operator=(const WorkflowRunner&) = delete;

  const std::string& id() const noexcept { return id_; }
  const Workflow& workflow() const noexcept { return workflow_; }
  const std::shared_ptr<WorkflowEventStore>& events() const noexcept { return events_; }

  // "{id}#{SHA-256 of the input's compact JSON text, lower-case hex}". Equal inputs (objects
  // compare by member, whatever order they were built in) give equal run ids.
  std::string run_id_for(const json::Value& input) const;

  // The context every callable call of a run gets, fresh per call: 8192 tokens, 60000 ms,
  // 1000000 micro-USD, 16 iterations, empty trace, no agent id, no extensions.
  static callable::CallContext step_context();

  // The order and predecessor lists, computed once: the definition never changes. A run
  // works by index in the order, so that nothing it does per step depends on the size of
  // the workflow.
  struct Plan {
    Result<std::vector<std::string>> order;
    std::unordered_map<std::string, std::size_t> position;  // step id → index in order
    // By index, laid out flat so that a run reads them front to back whatever the size:
    std::vector<Step> steps;         // copies of the definition's steps (handles shared)
    std::vector<std::string> paths;  // "{runner id}/{step id}"
    // The predecessors of step i (by edges from steps) are predecessors[first[i] .. first[i + 1]).
    std::vector<std::size_t> first_predecessor;
    std::vector<std::size_t> predecessors;
  };
  const Plan& plan() const noexcept { return plan_; }

  // One per run id in use: runs of equal input take it in turn.
  class RunSlot;
  std::shared_ptr<RunSlot> enter(const std::string& run_id);
  void leave(const std::string& run_id);

 private:
  std::string id_;
  Workflow workflow_;
  std::shared_ptr<WorkflowEventStore> events_;
  Plan plan_;

  std::mutex slots_m_;
  std::unordered_map<std::string, std::shared_ptr<RunSlot>> slots_;
};

class WorkflowRunner::RunSlot {
 public:
  runtime::AsyncMutex mutex;
  std::size_t users = 0;  // guarded by the runner's slots_m_
};

// Where a run stands among the runs it was started inside. A step of a run may start runs of
// its own (through Python code), and what those start in turn: each run's frame names the
// runs around it, innermost first.
//
//   auto outer = std::make_shared<const RunFrame>(runner, input, nullptr);
//   // ... inside a step of that run:
//   auto inner = std::make_shared<const RunFrame>(runner, input, outer);
//   co_await run_workflow_dag(runner, input, inner);  // goes ahead of `outer`, which waits for it
class RunFrame {
 public:
  // The frame of a run of `runner` on `input` started inside the run `enclosing` (null when
  // inside none).
  RunFrame(const std::shared_ptr<WorkflowRunner>& runner, const json::Value& input,
           std::shared_ptr<const RunFrame> enclosing);
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  const std::string& run_id() const noexcept { return run_id_; }
  // The innermost run around this one with its runner and run id, or null.
  const RunFrame* host() const noexcept { return host_; }
  // Taken in turn by the runs nested in this one that have its runner and run id.
  runtime::AsyncMutex& nested_turns() const noexcept { return nested_turns_; }
  // Whether the run of this frame has its turn and has not ended. A run started later in a
  // context that a step kept (a callback it scheduled) has a host that may have ended: such a
  // run waits for its turn as if started outside.
  bool going() const noexcept { return going_.load(std::memory_order_acquire); }

 private:
  friend Task<Result<json::Value>> run_workflow_dag(std::shared_ptr<WorkflowRunner> runner, json::Value input,
                                                    std::shared_ptr<const RunFrame> frame);

  // Weak: a frame may be kept by whatever a step keeps (a Python context, say), which the
  // runner's own steps may hold in turn.
  std::weak_ptr<const WorkflowRunner> runner_;
  std::string run_id_;
  std::shared_ptr<const RunFrame> enclosing_;
  const RunFrame* host_ = nullptr;  // within enclosing_
  mutable runtime::AsyncMutex nested_turns_;
  mutable std::atomic<bool> going_{false};
};

// The final output of the run (JSON null when no step recorded one), or an AgentError: the
// runner's own failures have the Workflow kind ("dag has a cycle", "parallel: unknown {id}",
// "parallel currently supports only Invoke children", a parallel child that ended abnormally);
// failures of callables and of the event store pass unchanged. A failing step records
// StepFailed and RunFinished(false) before its error is returned; if recording fails, that
// error is returned instead.
//
// Dropping the task stops the run where it is: a pending callable call is dropped, parallel
// children run on detached, and what was recorded stays for a later run to resume from.
Task<Result<json::Value>> run_workflow_dag(std::shared_ptr<WorkflowRunner> runner, json::Value input);
// The same, for the run `frame`, made for this runner and input.
Task<Result<json::Value>> run_workflow_dag(std::shared_ptr<WorkflowRunner> runner, json::Value input,
                                           std::shared_ptr<const RunFrame> frame);

}  // namespace kelvo::workflow
