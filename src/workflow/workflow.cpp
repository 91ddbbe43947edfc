#include "workflow/workflow.hpp"

#include <queue>

namespace kelvo::workflow {

Predicate::~Predicate() = default;

StepKind kind_of(const Step& step) noexcept { return static_cast<StepKind>(step.index()); }

std::string_view step_kind_name(StepKind kind) noexcept {
  switch (kind) {
    case StepKind::Invoke: return "invoke";
    case StepKind::Branch: return "branch";
    case StepKind::Parallel: return "parallel";
    case StepKind::Loop: return "loop";
    case StepKind::Map: return "map";
    case StepKind::Human: return "human";
  }
  return "invoke";
}

std::optional<StepKind> parse_step_kind(std::string_view name) noexcept {
  for (StepKind k : {StepKind::Invoke, StepKind::Branch, StepKind::Parallel, StepKind::Loop, StepKind::Map,
                     StepKind::Human}) {
    if (step_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

void Workflow::add_step(std::string id, Step step) { steps_.insert_or_assign(std::move(id), std::move(step)); }

void Workflow::add_edge(std::string from, std::string to) { edges_[std::move(from)].push_back(std::move(to)); }

const Step* Workflow::find(std::string_view id) const {
  auto it = steps_.find(id);
  return it == steps_.end() ? nullptr : &it->second;
}

Result<std::vector<std::string>> Workflow::topological_order() const {
  // Views into the keys of steps_, which outlive this call.
  std::unordered_map<std::string_view, std::size_t> in_degree;
  in_degree.reserve(steps_.size());
  for (const auto& [id, step] : steps_) in_degree.emplace(id, 0);
  for (const auto& [from, targets] : edges_) {
    for (const std::string& to : targets) {
      auto it = in_degree.find(to);
      if (it != in_degree.end()) ++it->second;
    }
  }
  // A max-heap yields exactly what re-sorting the ready list after every release and taking
  // its last element would, in O(n log n) instead of O(n² log n) for wide graphs.
  // std::string_view compares through char_traits<char>, i.e. as unsigned bytes.
  std::priority_queue<std::string_view> ready;
  for (const auto& [id, count] : in_degree) {
    if (count == 0) ready.push(id);
  }
  std::vector<std::string> order;
  order.reserve(steps_.size());
  while (!ready.empty()) {
    std::string_view id = ready.top();
    ready.pop();
    order.emplace_back(id);
    auto out = edges_.find(order.back());
    if (out == edges_.end()) continue;
    for (const std::string& to : out->second) {
      auto it = in_degree.find(to);
      if (it == in_degree.end()) continue;
      if (--it->second == 0) ready.push(it->first);
    }
  }
  if (order.size() < steps_.size()) return AgentError::workflow("dag has a cycle");
  return order;
}

}  // namespace kelvo::workflow
