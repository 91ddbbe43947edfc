/*
 * Stores run snapshots in one growing list and forks a stored one into a new run. Forking is
 * written only against the virtual get and put, so a store that supplies those inherits it. The
 * in-memory lookups are linear scans that copy their result out while the lock is held.
 */
#include "state/checkpoint.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/time.hpp"

namespace kelvo::state {

CheckpointMeta meta_of(const Snapshot& s) {
  return CheckpointMeta{s.key.workflow_id, s.key.run_id, s.key.super_step, s.timestamp_ms};
}

Checkpointer::~Checkpointer() = default;

Task<Result<std::string>> Checkpointer::fork(CheckpointKey key, Overrides overrides) {
  Task<Result<std::optional<Snapshot>>> getting = get(key);
  Result<std::optional<Snapshot>> source = co_await std::move(getting);
  if (!source) co_return std::move(source.error());
  if (!*source) {
    co_return AgentError::internal(fmt::format("fork: source checkpoint {}#{} not found", key.run_id, key.super_step));
  }
  // The snapshot belongs to this call's own result, so its values can be moved out instead of
  // copied.
  Snapshot forked = std::move(**source);
  std::string run_id = RunId::generate().value();
  forked.key.run_id = run_id;
  forked.label = "fork-of:" + key.run_id;
  // Overrides replace or add channels but cannot remove one; when a name occurs twice, the later
  // value stays.
  for (auto& [name, value] : overrides) forked.values.insert_or_assign(std::move(name), std::move(value));
  forked.timestamp_ms = time::now_ms();
  Task<Result<void>> putting = put(std::move(forked));
  Result<void> stored = co_await std::move(putting);
  if (!stored) co_return std::move(stored.error());
  co_return run_id;
}

Task<Result<void>> InMemoryCheckpointer::put(Snapshot snapshot) {
  {
    std::unique_lock lock(m_);
    snapshots_.push_back(std::move(snapshot));
  }
  co_return Result<void>();
}

Task<Result<std::optional<Snapshot>>> InMemoryCheckpointer::get(CheckpointKey key) {
  std::optional<Snapshot> found;
  {
    std::shared_lock lock(m_);
    for (const Snapshot& s : snapshots_) {
      // With two snapshots under one key this returns the older, while latest prefers the newer;
      // fork therefore starts from the older one.
      if (s.key == key) {
        found = s;
        break;
      }
    }
  }
  co_return found;
}

Task<Result<std::optional<Snapshot>>> InMemoryCheckpointer::latest(std::string workflow_id, std::string run_id) {
  std::optional<Snapshot> found;
  {
    std::shared_lock lock(m_);
    // Points into the vector, which a concurrent push may reallocate, so the copy must be made
    // before the shared lock is released.
    const Snapshot* best = nullptr;
    for (const Snapshot& s : snapshots_) {
      if (s.key.workflow_id != workflow_id || s.key.run_id != run_id) continue;
      // The >= lets a later entry win a tie: steps 3, 5, 5 yield the third snapshot.
      if (best == nullptr || s.key.super_step >= best->key.super_step) best = &s;
    }
    if (best != nullptr) found = *best;
  }
  co_return found;
}

Task<Result<std::vector<CheckpointMeta>>> InMemoryCheckpointer::list(std::string workflow_id, std::string run_id) {
  std::vector<CheckpointMeta> out;
  {
    std::shared_lock lock(m_);
    for (const Snapshot& s : snapshots_) {
      if (s.key.workflow_id == workflow_id && s.key.run_id == run_id) out.push_back(meta_of(s));
    }
  }
  co_return out;
}

std::size_t InMemoryCheckpointer::len() const {
  std::shared_lock lock(m_);
  return snapshots_.size();
}

}  // namespace kelvo::state
