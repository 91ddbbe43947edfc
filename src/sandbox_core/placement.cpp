/*
 * Picks a node for a sandbox in one pass: nodes too small are skipped, and the smallest key among
 * the rest wins.
 */
#include "sandbox_core/placement.hpp"

#include <algorithm>
#include <tuple>

namespace kelvo::sandbox {

std::optional<std::string> BestFitScheduler::place(const SandboxLimits& limits, std::optional<std::string_view> label,
                                                   std::span<const NodeInfo> nodes) const {
  const NodeInfo* best = nullptr;
  std::tuple<bool, std::uint32_t, std::uint32_t> best_key;
  for (const NodeInfo& node : nodes) {
    if (node.free_cpus < limits.cpus || node.free_memory_mb < limits.memory_mb) continue;
    const bool lacks_label =
        label && std::none_of(node.labels.begin(), node.labels.end(), [&](const std::string& l) { return l == *label; });
    // Tuples compare left to right and false sorts before true, so a labelled node with 8000 MB
    // free beats an unlabelled one with 1000. Without a requested label the first element is false
    // for all nodes.
    std::tuple<bool, std::uint32_t, std::uint32_t> key{lacks_label, node.free_memory_mb, node.free_cpus};
    // Strictly smaller only: on a complete tie the earlier node stays.
    if (best == nullptr || key < best_key) {
      best = &node;
      best_key = key;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

}  // namespace kelvo::sandbox
