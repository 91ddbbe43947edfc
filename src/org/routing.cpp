/*
 * Three ways of choosing a child, each with a synchronous pick that route merely wraps in a task.
 * Every pick turns away an empty list first, which the modulo, the minimum search and front()
 * below all depend on. The choice rests on a shared counter, on per-position counts, or on the
 * labels alone.
 */
#include "org/routing.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelvo::org {

OrgRoutingStrategy::~OrgRoutingStrategy() = default;

Result<callable::CallablePtr> RoundRobinRouter::pick(const Children& children) {
  if (children.empty()) return AgentError::internal("round-robin: no children");
  // Relaxed order is enough because the counter guards no other data. With 3 children, a counter
  // of 7 picks position 1.
  const std::uint64_t c = counter_.fetch_add(1, std::memory_order_relaxed);
  return children[c % children.size()].callable;
}

Task<Result<callable::CallablePtr>> RoundRobinRouter::route(const Children& children, std::string_view) {
  co_return pick(children);
}

std::shared_ptr<LoadAwareRouter> LoadAwareRouter::for_size(std::size_t n) {
  auto router = std::make_shared<LoadAwareRouter>();
  // The size is a starting point, not a bound: pick resizes the counts to the children it is
  // given.
  router->counts_.assign(n, 0);
  return router;
}

Result<callable::CallablePtr> LoadAwareRouter::pick(const Children& children) {
  if (children.empty()) return AgentError::internal("load-aware: no children");
  std::lock_guard lock(mutex_);
  counts_.resize(children.size(), 0);
  // Counts of 2, 1, 1 choose position 1 and become 2, 2, 1.
  const auto least = std::min_element(counts_.begin(), counts_.end());
  // Saturate rather than wrap: a wrapped count would pull every request to one position.
  if (*least != UINT32_MAX) ++*least;
  return children[static_cast<std::size_t>(least - counts_.begin())].callable;
}

Task<Result<callable::CallablePtr>> LoadAwareRouter::route(const Children& children, std::string_view) {
  co_return pick(children);
}

std::vector<std::uint32_t> LoadAwareRouter::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

Result<callable::CallablePtr> CapabilityMatchRouter::pick(const Children& children, std::string_view key) {
  if (children.empty()) return AgentError::internal("capability-match: no children");
  const std::string wanted = text::to_lower(key);
  for (const Child& child : children) {
    if (text::to_lower(child.label).find(wanted) != std::string::npos) return child.callable;
  }
  return children.front().callable;
}

Task<Result<callable::CallablePtr>> CapabilityMatchRouter::route(const Children& children, std::string_view key) {
  co_return pick(children, key);
}

}  // namespace kelvo::org
