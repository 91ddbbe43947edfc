#include "observability/run_tree.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace kelvo::observability {

namespace {

constexpr std::array<std::string_view, 9> kDisplay = {"Chain", "Llm",      "Tool",    "Retriever", "Parser",
                                                      "Agent", "Workflow", "Harness", "Other"};
constexpr std::array<std::string_view, 9> kNames = {"chain", "llm",      "tool",    "retriever", "parser",
                                                    "agent", "workflow", "harness", "other"};

struct NameAndKind {
  std::string name;
  RunKind kind;
};

NameAndKind name_and_kind(const EventKind& kind) {
  struct Visitor {
    NameAndKind operator()(const events::StrategyResolved& e) const {
      return {fmt::format("strategy:{}", e.strategy), RunKind::Chain};
    }
    NameAndKind operator()(const events::ToolInvoked& e) const {
      return {fmt::format("tool:{}", e.tool_id), RunKind::Tool};
    }
    NameAndKind operator()(const events::ToolCallStreamed& e) const {
      return {fmt::format("tool-call-stream:{}#{}", e.tool_name, e.iteration), RunKind::Tool};
    }
    NameAndKind operator()(const events::AgentTurn& e) const {
      return {fmt::format("agent:{}", e.agent_id), RunKind::Agent};
    }
    NameAndKind operator()(const events::WorkflowStep& e) const {
      return {fmt::format("step:{}", e.step_id), RunKind::Workflow};
    }
    NameAndKind operator()(const events::HarnessIteration& e) const {
      return {fmt::format("harness:{}#{}", e.harness_id, e.iteration), RunKind::Harness};
    }
    NameAndKind operator()(const events::Backpressure& e) const {
      return {fmt::format("backpressure:{}", e.actor_path), RunKind::Other};
    }
  };
  return std::visit(Visitor{}, kind);
}

// Streamed tool calls and queue pressure are not the end of anything.
bool ends_run(const EventKind& kind) {
  return !std::holds_alternative<events::ToolCallStreamed>(kind) && !std::holds_alternative<events::Backpressure>(kind);
}

template <class T>
void append_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

using Ordered = json::OrderedValue;

Ordered optional_string(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }

}  // namespace

std::string_view run_kind_display(RunKind kind) noexcept { return kDisplay[static_cast<std::size_t>(kind)]; }
std::string_view run_kind_name(RunKind kind) noexcept { return kNames[static_cast<std::size_t>(kind)]; }

json::OrderedValue to_json(const RunNode& node) {
  Ordered out = Ordered::object();
  out["run_id"] = node.run_id;
  out["parent_run_id"] = optional_string(node.parent_run_id);
  out["kind"] = std::string(run_kind_name(node.kind));
  out["name"] = node.name;
  out["started_at_ms"] = node.started_at_ms;
  out["ended_at_ms"] = node.ended_at_ms ? Ordered(*node.ended_at_ms) : Ordered(nullptr);
  out["tags"] = node.tags;
  Ordered events = Ordered::array();
  for (const Event& e : node.events) events.push_back(kelvo::to_json(e));
  out["events"] = std::move(events);
  out["children"] = node.children;
  out["error"] = optional_string(node.error);
  return out;
}

std::string run_record_text(const RunNode& node) { return json::dump(to_json(node)); }

void RunTreeBuilder::attach(const std::shared_ptr<RunTreeBuilder>& builder, EventBus& bus) {
  bus.subscribe([builder](const Event& event) { builder->record(event); });
}

void RunTreeBuilder::record(const Event& event) {
  if (!event.run_id) return;
  const std::string& run_id = *event.run_id;
  std::unique_lock nodes_lock(nodes_mutex_);
  auto it = nodes_.find(run_id);
  if (it == nodes_.end()) {
    {
      std::unique_lock order_lock(order_mutex_);
      order_.push_back(run_id);
    }
    NameAndKind nk = name_and_kind(event.kind);
    RunNode node;
    node.run_id = run_id;
    node.parent_run_id = event.parent_run_id;
    node.kind = nk.kind;
    node.name = std::move(nk.name);
    node.started_at_ms = event.timestamp_ms;
    it = nodes_.emplace(run_id, std::move(node)).first;
  } else if (event.parent_run_id && !it->second.parent_run_id) {
    it->second.parent_run_id = event.parent_run_id;
  }
  RunNode& node = it->second;
  node.events.push_back(event);
  if (ends_run(event.kind)) node.ended_at_ms = event.timestamp_ms;
  for (const std::string& tag : event.tags) append_unique(node.tags, tag);

  if (event.parent_run_id) {
    const std::string& parent_id = *event.parent_run_id;
    auto parent = nodes_.find(parent_id);
    if (parent == nodes_.end()) {
      {
        std::unique_lock order_lock(order_mutex_);
        order_.push_back(parent_id);
      }
      RunNode placeholder;
      placeholder.run_id = parent_id;
      placeholder.kind = RunKind::Other;
      placeholder.name = "(parent)";
      placeholder.started_at_ms = event.timestamp_ms;
      parent = nodes_.emplace(parent_id, std::move(placeholder)).first;
    }
    // Run ids may hold any text, so the pair is keyed by the parent's length as well.
    std::string link = std::to_string(parent_id.size()) + ":" + parent_id + run_id;
    if (links_.insert(std::move(link)).second) parent->second.children.push_back(run_id);
  }
}

std::vector<RunNode> RunTreeBuilder::roots() const {
  std::shared_lock nodes_lock(nodes_mutex_);
  std::shared_lock order_lock(order_mutex_);
  std::vector<RunNode> out;
  for (const std::string& id : order_) {
    auto it = nodes_.find(id);
    if (it != nodes_.end() && !it->second.parent_run_id) out.push_back(it->second);
  }
  return out;
}

std::optional<RunNode> RunTreeBuilder::get(std::string_view run_id) const {
  std::shared_lock lock(nodes_mutex_);
  auto it = nodes_.find(run_id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<RunNode> RunTreeBuilder::snapshot() const {
  std::shared_lock lock(nodes_mutex_);
  std::vector<RunNode> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}

bool RunTreeBuilder::empty() const {
  std::shared_lock lock(nodes_mutex_);
  return nodes_.empty();
}

namespace {

// Calls walk_from(start, reached) for every root, then for every run not in `reached` yet.
// The ids are copied before the roots, so every run they name existed when the roots were
// taken: a run that is not reached from them is on a cycle, not merely newer than the copy.
template <class WalkFrom>
void walk_every_run(const RunTreeBuilder& builder, WalkFrom walk_from) {
  std::vector<std::string> ids = builder.run_ids();
  std::unordered_set<std::string> reached;
  for (RunNode& root : builder.roots()) walk_from(std::move(root), reached);
  for (const std::string& id : ids) {
    if (reached.contains(id)) continue;
    if (std::optional<RunNode> node = builder.get(id)) walk_from(std::move(*node), reached);
  }
}

// Which way a run's children are taken below the start.
enum class Below { InOrder, LastLinkedFirst };

// Writes `start` and the runs below it, each before its own children: emit(node, depth).
// The start's children are taken in order, every other run's as `below` says. A child that
// is one of the runs on the current path (the start down to its parent) is skipped, and a
// run is looked up when the walk reaches it. The path is kept as a set beside the stack of
// open runs, so checking a child costs the same at any depth: the walk's cost is that of the
// lines it writes and the links it follows.
template <class Emit>
void walk_below(const RunTreeBuilder& builder, RunNode start, std::unordered_set<std::string>& reached, Below below,
                Emit emit) {
  struct Open {
    std::string id;
    std::vector<std::string> children;  // in the order they are taken
    std::size_t next = 0;
    std::size_t depth = 0;
  };
  std::vector<Open> open;
  std::unordered_set<std::string> on_path;
  auto enter = [&](RunNode node, std::size_t depth) {
    Open run{node.run_id, node.children, 0, depth};
    if (depth > 0 && below == Below::LastLinkedFirst) std::reverse(run.children.begin(), run.children.end());
    reached.insert(node.run_id);
    on_path.insert(node.run_id);
    emit(std::move(node), depth);
    open.push_back(std::move(run));
  };
  enter(std::move(start), 0);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.children.size()) {
      on_path.erase(top.id);
      open.pop_back();
      continue;
    }
    const std::string& id = top.children[top.next++];
    if (on_path.contains(id)) continue;
    std::optional<RunNode> node = builder.get(id);
    if (!node) continue;
    const std::size_t depth = top.depth + 1;
    enter(std::move(*node), depth);  // `top` and `id` are not used past this point
  }
}

}  // namespace

std::vector<std::string> RunTreeBuilder::run_ids() const {
  std::shared_lock lock(order_mutex_);
  return order_;
}

std::vector<WalkStep> depth_first(const RunTreeBuilder& builder) {
  std::vector<WalkStep> out;
  walk_every_run(builder, [&](RunNode start, std::unordered_set<std::string>& reached) {
    walk_below(builder, std::move(start), reached, Below::InOrder,
               [&](RunNode node, std::size_t depth) { out.push_back(WalkStep{std::move(node), depth}); });
  });
  return out;
}

std::vector<RunNode> stack_order(const RunTreeBuilder& builder) {
  std::vector<RunNode> out;
  walk_every_run(builder, [&](RunNode start, std::unordered_set<std::string>& reached) {
    walk_below(builder, std::move(start), reached, Below::LastLinkedFirst,
               [&](RunNode node, std::size_t) { out.push_back(std::move(node)); });
  });
  return out;
}

}  // namespace kelvo::observability
