#pragma once
// Placement of a new sandbox on one of several nodes. The best-fit scheduler prefers nodes
// carrying the requested label, then packs tightly: least free memory, then fewest free
// processors; on a complete tie the earlier node wins. A label is a preference, not a
// requirement.
//
// No harness operation consults the scheduler: it is held for placement and reached only
// through place().
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox_core/request.hpp"

namespace kelvo::sandbox {

struct NodeInfo {
  std::string name;
  std::vector<std::string> labels;
  std::uint32_t free_cpus = 0;
  std::uint32_t free_memory_mb = 0;
};

class SandboxScheduler {
 public:
  virtual ~SandboxScheduler() = default;
  // The chosen node's name, or nothing when no node has enough free cpus and memory for the
  // limits (timeout and disk take no part). Changes nothing.
  virtual std::optional<std::string> place(const SandboxLimits& limits, std::optional<std::string_view> label,
                                           std::span<const NodeInfo> nodes) const = 0;
};

class BestFitScheduler final : public SandboxScheduler {
 public:
  // One pass over the nodes (and over each candidate's labels when a label is asked for);
  // allocates only the returned name.
  std::optional<std::string> place(const SandboxLimits& limits, std::optional<std::string_view> label,
                                   std::span<const NodeInfo> nodes) const override;
};

}  // namespace kelvo::sandbox
