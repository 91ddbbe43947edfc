#pragma once
// A workflow: named steps, directed edges between step ids, and the order a run visits them.
//
// A definition is built once (by the Python dict reader or by native code), then only read:
// every run of its runner shares it without locking. Building never validates anything —
// edges may name ids that are no steps, the entry step may be missing, the graph may have a
// cycle; the order reports the problems that matter to a run.
//
//   Workflow wf("fetch");
//   wf.add_step("fetch", Step{Invoke{fetch_callable}});
//   wf.add_step("summarise", Step{Invoke{summarise_callable}});
//   wf.add_edge("fetch", "summarise");
//   Result<std::vector<std::string>> order = wf.topological_order();  // fetch, summarise
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "callable/callable.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::workflow {

// A branch step's test of the current value. It cannot fail: an implementation that cannot
// decide answers false. Shared by concurrent runs, so evaluate() must be thread-safe; it runs
// synchronously on the run's worker thread.
class Predicate {
 public:
  virtual ~Predicate();
  virtual bool evaluate(const json::Value& input) const = 0;
};
using PredicatePtr = std::shared_ptr<const Predicate>;

// Calls the step's callable with the current value.
struct Invoke {
  callable::CallablePtr callable;
};
// Tests the current value and outputs {"branch": if_true or if_false}. The target it did not
// choose is skipped by the runner, and so is every step reached only through skipped steps.
struct Branch {
  PredicatePtr predicate;
  std::string if_true;
  std::string if_false;
};
// Runs the named invoke steps' callables concurrently on the current value: the array of
// their outputs in listed order, or with first_success the first output that succeeded.
struct Parallel {
  std::vector<std::string> children;
  bool first_success = false;
};
// These three pass their input through unchanged.
struct Loop {};
struct Map {};
struct Human {};

// The alternatives are in StepKind order.
using Step = std::variant<Invoke, Branch, Parallel, Loop, Map, Human>;

enum class StepKind { Invoke, Branch, Parallel, Loop, Map, Human };

StepKind kind_of(const Step& step) noexcept;
// "invoke", "branch", "parallel", "loop", "map", "human".
std::string_view step_kind_name(StepKind kind) noexcept;
// The kind of exactly one of those names (compared byte for byte).
std::optional<StepKind> parse_step_kind(std::string_view name) noexcept;

class Workflow {
 public:
  explicit Workflow(std::string entry) : entry_(std::move(entry)) {}

  // Stores `step` under `id`, replacing a step stored there before.
  void add_step(std::string id, Step step);
  // Appends `to` to the targets of `from`. Neither id is checked; a repeated pair is kept.
  void add_edge(std::string from, std::string to);

  // Kahn's order with a fixed tie-break: at every point, of the steps whose incoming edges
  // all come from steps already ordered, the one with the greatest id (byte-wise) comes
  // next. An edge whose target is no step is ignored; an edge from an id that is no step is
  // never released, so its target can never be ordered. Any step left unordered fails the
  // whole order with the workflow error "dag has a cycle". The result depends on the graph
  // alone, never on hash-map iteration order.
  Result<std::vector<std::string>> topological_order() const;

  // Recorded, never used for execution: every step runs, in topological order.
  const std::string& entry() const noexcept { return entry_; }
  // By id, byte-wise ascending.
  const std::map<std::string, Step, std::less<>>& steps() const noexcept { return steps_; }
  const std::unordered_map<std::string, std::vector<std::string>>& edges() const noexcept { return edges_; }
  const Step* find(std::string_view id) const;

 private:
  std::string entry_;
  std::map<std::string, Step, std::less<>> steps_;
  std::unordered_map<std::string, std::vector<std::string>> edges_;
};

}  // namespace kelvo::workflow
