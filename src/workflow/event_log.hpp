#pragma once
// What runs record, and what a later run rebuilds from it.
//
// A run appends one event per thing it does, under its run id: StepStarted before a step
// runs, StepCompleted with its output or StepFailed with the error text after it, and
// RunFinished at the end. Before a run starts, its runner reads back the events of the run
// id and replays them into a RunState: which steps completed, what they produced, and
// whether an earlier run finished. That is how a repeated run resumes after the last
// completed step, or returns the earlier result at once.
//
// Outputs are held as shared immutable values, so recording, reading back and replaying a
// large output copies a pointer, not the value.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/task.hpp"
#include "workflow/workflow.hpp"

namespace kelvo::workflow {

using SharedValue = std::shared_ptr<const json::Value>;

struct StepStarted {
  std::string step;
  std::string path;  // the workflow id and the step id joined by "/"
  friend bool operator==(const StepStarted&, const StepStarted&) = default;
};
struct StepCompleted {
  std::string step;
  SharedValue output;  // never null
  friend bool operator==(const StepCompleted& a, const StepCompleted& b) {
    return a.step == b.step && *a.output == *b.output;
  }
};
struct StepFailed {
  std::string step;
  std::string error;  // the display text of the step's error
  friend bool operator==(const StepFailed&, const StepFailed&) = default;
};
struct RunFinished {
  bool succeeded = false;
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};

using WorkflowEvent = std::variant<StepStarted, StepCompleted, StepFailed, RunFinished>;

StepCompleted step_completed(std::string step, json::Value output);

// Where runs record their events. Implementations are shared by concurrent runs.
class WorkflowEventStore {
 public:
  virtual ~WorkflowEventStore();
  virtual Task<Result<void>> append(std::string run_id, WorkflowEvent event) = 0;
  // The events appended under `run_id` (byte-wise equal), in append order; none for an
  // unknown id.
  virtual Task<Result<std::vector<WorkflowEvent>>> events(std::string run_id) = 0;
};

// The in-memory store every runner gets: never fails, never suspends, and holds its
// reader-writer lock only for one push or one copy.
class WorkflowEventLog final : public WorkflowEventStore {
 public:
  WorkflowEventLog() = default;

  Task<Result<void>> append(std::string run_id, WorkflowEvent event) override;
  Task<Result<std::vector<WorkflowEvent>>> events(std::string run_id) override;

  // The same two, for callers that are not coroutines.
  void push(std::string run_id, WorkflowEvent event);
  std::vector<WorkflowEvent> snapshot(const std::string& run_id) const;

 private:
  mutable std::shared_mutex m_;
  // Per run id, in append order: reading one run does not scan the others.
  std::unordered_map<std::string, std::vector<WorkflowEvent>> runs_;
};

struct RunState {
  std::unordered_set<std::string> completed;
  // The output of the latest StepCompleted of each step.
  std::unordered_map<std::string, SharedValue> outputs;
  // The flag of the latest RunFinished; absent when there is none.
  std::optional<bool> finished;

  // StepCompleted adds its step and replaces its output; RunFinished sets the flag; the
  // other two kinds change nothing.
  static RunState replay(const std::vector<WorkflowEvent>& events);
  void complete(const std::string& step, SharedValue output);
};

// The recorded output of the last step, in topological order, that has one; absent when
// none has, or when the workflow has no order. Outputs under ids that are no steps are never
// returned.
std::optional<json::Value> final_output(const Workflow& workflow, const RunState& state);
// The same over an order computed beforehand.
std::optional<json::Value> final_output(const std::vector<std::string>& order, const RunState& state);

}  // namespace kelvo::workflow
