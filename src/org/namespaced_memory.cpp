/*
 * Guards a shared memory store with the identity of one agent, fixed at construction. Each request
 * is first judged by the scope of its namespace (agent, team, or otherwise organisation) and
 * reaches the inner store only if it passes. Writes are judged in put, reads in read_refusal,
 * which list calls before touching the store.
 */
#include "org/namespaced_memory.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "memory/in_memory_store.hpp"

namespace kelvo::org {

NamespacedMemory::NamespacedMemory(std::string org_id, std::string agent_id, memory::MemoryStorePtr inner,
                                   std::optional<std::string> team_id, bool allow_team_write)
    : org_id_(std::move(org_id)),
      agent_id_(std::move(agent_id)),
      inner_(inner ? std::move(inner) : std::make_shared<memory::InMemoryStore>()),
      team_id_(std::move(team_id)),
      allow_team_write_(allow_team_write) {}

std::shared_ptr<NamespacedMemory> NamespacedMemory::create(std::string org_id, std::string agent_id) {
  return std::make_shared<NamespacedMemory>(std::move(org_id), std::move(agent_id),
                                            std::make_shared<memory::InMemoryStore>());
}

Task<Result<void>> NamespacedMemory::put(MemoryItem item) {
  // Both references point into item, so item may be moved only after the last check.
  const MemoryNamespace& ns = item.namespace_;
  const std::string& id = ns.id();
  if (std::holds_alternative<AgentId>(ns.scope())) {
    if (id != agent_id_) co_return AgentError::policy(fmt::format("agent {} cannot write to {}", agent_id_, id));
  } else if (std::holds_alternative<TeamId>(ns.scope())) {
    // Needs the permission, a team and a matching id together: with team writes off, even the
    // agent's own team is refused.
    if (!allow_team_write_ || !team_id_ || id != *team_id_) {
      co_return AgentError::policy(fmt::format("write to team namespace {} denied", id));
    }
  } else {
    co_return AgentError::policy("agents cannot write to org-level memory");
  }
  auto putting = inner_->put(std::move(item));
  co_return co_await std::move(putting);
}

// Unlike put, this ignores allow_team_write_: a member may read its team's items without being
// able to write them.
std::optional<AgentError> NamespacedMemory::read_refusal(const MemoryNamespace& ns) const {
  const std::string& id = ns.id();
  if (std::holds_alternative<AgentId>(ns.scope())) {
    if (id != agent_id_) return AgentError::policy(fmt::format("agent {} cannot read {}", agent_id_, id));
  } else if (std::holds_alternative<TeamId>(ns.scope())) {
    if (!team_id_ || id != *team_id_) return AgentError::policy(fmt::format("read of team namespace {} denied", id));
  } else if (id != org_id_) {
    return AgentError::policy(fmt::format("read of org namespace {} denied", id));
  }
  return std::nullopt;
}

Task<Result<std::vector<MemoryItem>>> NamespacedMemory::list(MemoryNamespace ns, std::uint64_t limit) {
  if (auto refusal = read_refusal(ns)) co_return std::move(*refusal);
  // Taken now because ns is moved away by the next statement.
  const bool cascade = std::holds_alternative<AgentId>(ns.scope());
  auto listing = inner_->list(std::move(ns), limit);
  Result<std::vector<MemoryItem>> own = co_await std::move(listing);
  // A team or organisation listing goes back as the store returned it; the merge below is for the
  // agent's own namespace.
  if (!own || !cascade) co_return own;
  std::vector<MemoryItem> items = std::move(*own);

  std::vector<MemoryNamespace> levels;
  if (team_id_) levels.push_back(MemoryNamespace::team(TeamId(*team_id_)));
  levels.push_back(MemoryNamespace::org(OrgId(org_id_)));
  for (MemoryNamespace& level : levels) {
    // Each level is asked for the full limit, since one level may supply the whole result. With
    // limit 2 and timestamps 5 and 1 (own), 9 and 8 (team) and 7 (organisation), the answer is 9
    // and 8.
    auto reading = inner_->list(std::move(level), limit);
    Result<std::vector<MemoryItem>> more = co_await std::move(reading);
    // One failing level fails the whole listing; no partial result is returned.
    if (!more) co_return more.error();
    std::move(more->begin(), more->end(), std::back_inserter(items));
  }
  // Being stable, the sort leaves equal timestamps in the order own, team, organisation.
  std::stable_sort(items.begin(), items.end(),
                   [](const MemoryItem& a, const MemoryItem& b) { return a.timestamp_ms > b.timestamp_ms; });
  if (items.size() > limit) items.resize(static_cast<std::size_t>(limit));
  co_return items;
}

}  // namespace kelvo::org
