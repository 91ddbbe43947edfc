#pragma once
// One agent's view of organisation memory, layered over a store that holds the items of
// every agent, team and organisation.
//
// Writes: the agent's own namespace; its team's only when team writes are allowed; never
// the organisation's. Reads follow the same scope: the agent's own namespace (which also
// brings in its team's and its organisation's items, newest first), its team's and its
// organisation's. Anything else is refused with the policy-denied kind, so a view never
// reads or writes another agent's or another team's items through the shared store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/store.hpp"

namespace kelvo::org {

class NamespacedMemory final : public memory::MemoryStore {
 public:
  NamespacedMemory(std::string org_id, std::string agent_id, memory::MemoryStorePtr inner,
                   std::optional<std::string> team_id = std::nullopt, bool allow_team_write = false);
  // A view over a fresh, empty in-memory store, without a team.
  static std::shared_ptr<NamespacedMemory> create(std::string org_id, std::string agent_id);

  Task<Result<void>> put(MemoryItem item) override;
  Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace ns, std::uint64_t limit) override;

  const std::string& org_id() const noexcept { return org_id_; }
  const std::string& agent_id() const noexcept { return agent_id_; }
  const std::optional<std::string>& team_id() const noexcept { return team_id_; }

 private:
  // The refusal of a read outside the view's scope, if it is one.
  std::optional<AgentError> read_refusal(const MemoryNamespace& ns) const;

  std::string org_id_;
  std::string agent_id_;
  memory::MemoryStorePtr inner_;
  std::optional<std::string> team_id_;
  bool allow_team_write_ = false;
};

}  // namespace kelvo::org
