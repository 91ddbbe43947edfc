#pragma once
// Folding trace events into a tree of runs.
//
// A RunTreeBuilder subscribed to a bus turns every event that carries a run id into a node
// of its run: the first event of a run fixes its kind, name and start; later events add to
// its events, end time and tags. An event naming a parent links the run into that parent's
// children, creating a "(parent)" placeholder for a parent not seen yet. Events without a
// run id are ignored. Nothing is ever removed: the tree grows for the life of the builder.
//
// Links follow the events, so a producer can make the children links cyclic (a later event
// naming one of the run's own descendants as parent), and a run can be the child of two
// parents (a later event naming another parent). The walks below skip a child that is one of
// its own ancestors on the path being walked, so they end on cycles and show a run under
// every parent that lists it.
//
// Locking: `record` runs on the emitting thread (under the bus mutex) and takes the node map
// for writing, then, when it creates a node, the order list inside it; readers take the map
// before the order list too, so the two never deadlock. Readers get copies.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/event.hpp"
#include "core/event_bus.hpp"
#include "core/json.hpp"

namespace kelvo::observability {

enum class RunKind : std::uint8_t { Chain, Llm, Tool, Retriever, Parser, Agent, Workflow, Harness, Other };

// "Chain", "Llm", ..., as the printed tree shows them.
std::string_view run_kind_display(RunKind kind) noexcept;
// "chain", "llm", ..., as run records carry them.
std::string_view run_kind_name(RunKind kind) noexcept;

struct RunNode {
  std::string run_id;
  std::optional<std::string> parent_run_id;  // from the first event that names one
  RunKind kind = RunKind::Other;             // fixed by the run's first event
  std::string name;                          // fixed by the run's first event
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;   // the latest event of an ending kind
  std::vector<std::string> tags;             // first-seen order, no repeats
  std::vector<Event> events;                 // arrival order
  std::vector<std::string> children;         // first-linked order, no repeats
  std::optional<std::string> error;          // never set by the builder

  // ended - started, or 0 while the run has not ended.
  std::int64_t elapsed_ms() const noexcept { return ended_at_ms ? *ended_at_ms - started_at_ms : 0; }
  friend bool operator==(const RunNode&, const RunNode&) = default;
};

// The run record: keys "run_id", "parent_run_id", "kind", "name", "started_at_ms",
// "ended_at_ms", "tags", "events", "children", "error", in this order; absent optionals
// are null, the lists are always written.
json::OrderedValue to_json(const RunNode& node);
// to_json() as compact text; may throw json::Value's type_error for texts that are not UTF-8.
std::string run_record_text(const RunNode& node);

class RunTreeBuilder {
 public:
  RunTreeBuilder() = default;
  RunTreeBuilder(const RunTreeBuilder&) = delete;
  RunTreeBuilder& operator=(const RunTreeBuilder&) = delete;

  // Subscribes `builder` to `bus`: every later event of the bus is recorded, on the emitting
  // thread. The bus keeps the builder alive. Attaching twice records each event twice.
  static void attach(const std::shared_ptr<RunTreeBuilder>& builder, EventBus& bus);

  // Folds one event into the tree (see the header comment). Never fails.
  void record(const Event& event);

  // Copies of the nodes without a parent, in creation order.
  std::vector<RunNode> roots() const;
  // The id of every node, in creation order.
  std::vector<std::string> run_ids() const;
  std::optional<RunNode> get(std::string_view run_id) const;
  // A copy of every node, in no defined order.
  std::vector<RunNode> snapshot() const;
  bool empty() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex nodes_mutex_;
  std::unordered_map<std::string, RunNode, Hash, std::equal_to<>> nodes_;
  // (parent, child) links already made, so that linking stays cheap for runs with many
  // children. Guarded by nodes_mutex_.
  std::unordered_set<std::string> links_;
  mutable std::shared_mutex order_mutex_;
  std::vector<std::string> order_;
};

using RunTreeBuilderPtr = std::shared_ptr<RunTreeBuilder>;

// The two walks of a tree. Each starts from every root in turn and then from every run that no
// walk has reached yet (the runs on a cycle of parent links that no root leads to), in creation
// order, so every run is written at least once. Below a start, a run is written under each
// parent that lists it; a child that is already one of the ancestors on the current path is
// skipped, so a walk ends on cyclic links. Children without a node are skipped.
struct WalkStep {
  RunNode node;
  std::size_t depth = 0;
};
// Depth first, each run followed by its children in order: R, A, A1, X, A2, B.
std::vector<WalkStep> depth_first(const RunTreeBuilder& builder);
// Each root; then each of its children in order, followed by that child's descendants taken
// from a last-in-first-out stack, so below the first level the last-linked child comes out
// first: R, A, A2, A1, X, B.
std::vector<RunNode> stack_order(const RunTreeBuilder& builder);

}  // namespace kelvo::observability
