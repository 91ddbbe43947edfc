/*
 * Keeps each run's events in memory under its run id and folds such a list back into the state of
 * the run. The coroutines append and events go through push and snapshot, which take the lock, so
 * coroutines and plain callers see the same map. RunState::replay turns a list of events into
 * completed steps and outputs, from which final_output picks the result.
 */
#include "workflow/event_log.hpp"

#include <mutex>

namespace kelvo::workflow {

WorkflowEventStore::~WorkflowEventStore() = default;

StepCompleted step_completed(std::string step, json::Value output) {
  return StepCompleted{std::move(step), std::make_shared<const json::Value>(std::move(output))};
}

void WorkflowEventLog::push(std::string run_id, WorkflowEvent event) {
  std::unique_lock lock(m_);
  runs_[std::move(run_id)].push_back(std::move(event));
}

std::vector<WorkflowEvent> WorkflowEventLog::snapshot(const std::string& run_id) const {
  std::shared_lock lock(m_);
  // Searching with find rather than operator[] keeps a read from inserting an empty entry, which a
  // shared lock does not permit.
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return {};
  return it->second;
}

Task<Result<void>> WorkflowEventLog::append(std::string run_id, WorkflowEvent event) {
  push(std::move(run_id), std::move(event));
  co_return Result<void>();
}

Task<Result<std::vector<WorkflowEvent>>> WorkflowEventLog::events(std::string run_id) {
  co_return snapshot(run_id);
}

void RunState::complete(const std::string& step, SharedValue output) {
  completed.insert(step);
  outputs.insert_or_assign(step, std::move(output));
}

RunState RunState::replay(const std::vector<WorkflowEvent>& events) {
  RunState state;
  for (const WorkflowEvent& e : events) {
    if (const auto* done = std::get_if<StepCompleted>(&e)) {
      state.complete(done->step, done->output);
    } else if (const auto* finished = std::get_if<RunFinished>(&e)) {
      state.finished = finished->succeeded;
    }
  }
  return state;
}

std::optional<json::Value> final_output(const std::vector<std::string>& order, const RunState& state) {
  // With order a, b, c and outputs for a and b only, the walk from the back passes c and returns
  // b's output.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto found = state.outputs.find(*it);
    if (found != state.outputs.end()) return *found->second;
  }
  return std::nullopt;
}

std::optional<json::Value> final_output(const Workflow& workflow, const RunState& state) {
  auto order = workflow.topological_order();
  if (!order) return std::nullopt;
  return final_output(*order, state);
}

}  // namespace kelvo::workflow
