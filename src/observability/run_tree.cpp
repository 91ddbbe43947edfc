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

// The runs above the current one in a walk, innermost first. Siblings share their parent's
// chain, so descending costs one link.
struct Ancestors {
  std::string id;
  std::shared_ptr<const Ancestors> up;
};
using AncestorsPtr = std::shared_ptr<const Ancestors>;

AncestorsPtr below(AncestorsPtr path, std::string id) {
  return std::make_shared<const Ancestors>(Ancestors{std::move(id), std::move(path)});
}

bool on_path(const AncestorsPtr& path, std::string_view id) {
  for (const Ancestors* a = path.get(); a != nullptr; a = a->up.get()) {
    if (a->id == id) return true;
  }
  return false;
}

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

}  // namespace

std::vector<std::string> RunTreeBuilder::run_ids() const {
  std::shared_lock lock(order_mutex_);
  return order_;
}

std::vector<WalkStep> depth_first(const RunTreeBuilder& builder) {
  std::vector<WalkStep> out;
  walk_every_run(builder, [&](RunNode start, std::unordered_set<std::string>& reached) {
    struct Pending {
      std::string id;
      std::size_t depth;
      AncestorsPtr path;  // the ancestors of `id`
    };
    std::vector<Pending> stack;
    // Children are pushed last-first so that they come off the stack in their order.
    auto push_children = [&stack](const RunNode& node, std::size_t depth, const AncestorsPtr& path) {
      for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.push_back({*it, depth, path});
    };
    push_children(start, 1, below(nullptr, start.run_id));
    reached.insert(start.run_id);
    out.push_back(WalkStep{std::move(start), 0});
    while (!stack.empty()) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      if (on_path(next.path, next.id)) continue;
      std::optional<RunNode> node = builder.get(next.id);
      if (!node) continue;
      reached.insert(next.id);
      push_children(*node, next.depth + 1, below(std::move(next.path), std::move(next.id)));
      out.push_back(WalkStep{std::move(*node), next.depth});
    }
  });
  return out;
}

std::vector<RunNode> stack_order(const RunTreeBuilder& builder) {
  std::vector<RunNode> out;
  walk_every_run(builder, [&](RunNode start, std::unordered_set<std::string>& reached) {
    const AncestorsPtr start_path = below(nullptr, start.run_id);
    const std::vector<std::string> children = start.children;
    reached.insert(start.run_id);
    out.push_back(std::move(start));
    for (const std::string& child_id : children) {
      if (on_path(start_path, child_id)) continue;
      std::optional<RunNode> child = builder.get(child_id);
      if (!child) continue;
      reached.insert(child_id);
      // Each pending run with its ancestors; last in, first out.
      std::vector<std::pair<std::string, AncestorsPtr>> stack;
      const AncestorsPtr child_path = below(start_path, child_id);
      for (const std::string& id : child->children) stack.emplace_back(id, child_path);
      out.push_back(std::move(*child));
      while (!stack.empty()) {
        auto [id, path] = std::move(stack.back());
        stack.pop_back();
        if (on_path(path, id)) continue;
        std::optional<RunNode> node = builder.get(id);
        if (!node) continue;
        reached.insert(id);
        const AncestorsPtr node_path = below(std::move(path), id);
        for (const std::string& grandchild : node->children) stack.emplace_back(grandchild, node_path);
        out.push_back(std::move(*node));
      }
    }
  });
  return out;
}

}  // namespace kelvo::observability
