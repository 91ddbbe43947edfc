#pragma once
// Snapshots of a workflow run's state values, keyed by workflow, run and super step, and the
// fork of a stored snapshot into a new run.
//
// Values are stored and returned exactly as given: no reducer merges anything here.
//
//   auto store = std::make_shared<InMemoryCheckpointer>();
//   co_await store->put(Snapshot{{"wf-1", "run-1", 3}, "after plan", {{"plan", plan}}, time::now_ms()});
//   Result<std::string> forked = co_await store->fork({"wf-1", "run-1", 3}, {{"plan", edited}});
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/task.hpp"

namespace kelvo::state {

struct CheckpointKey {
  std::string workflow_id;
  std::string run_id;
  std::uint64_t super_step = 0;
  friend bool operator==(const CheckpointKey&, const CheckpointKey&) = default;
};

// Channel name → value.
using StateValues = std::map<std::string, json::Value>;

struct Snapshot {
  CheckpointKey key;
  std::string label;  // free text; a fork writes "fork-of:{source run id}"
  StateValues values;
  std::uint64_t timestamp_ms = 0;  // creation time, milliseconds since the Unix epoch
};

// A snapshot without its values.
struct CheckpointMeta {
  std::string workflow_id;
  std::string run_id;
  std::uint64_t super_step = 0;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const CheckpointMeta&, const CheckpointMeta&) = default;
};

CheckpointMeta meta_of(const Snapshot& snapshot);

using Overrides = std::vector<std::pair<std::string, json::Value>>;

// Shared by any number of callers on any thread.
class Checkpointer {
 public:
  virtual ~Checkpointer();
  virtual Task<Result<void>> put(Snapshot snapshot) = 0;
  // The first stored snapshot whose key equals `key`.
  virtual Task<Result<std::optional<Snapshot>>> get(CheckpointKey key) = 0;
  // The run's snapshot with the greatest super step; of equal ones, the one stored last.
  virtual Task<Result<std::optional<Snapshot>>> latest(std::string workflow_id, std::string run_id) = 0;
  // The run's snapshots in storing order.
  virtual Task<Result<std::vector<CheckpointMeta>>> list(std::string workflow_id, std::string run_id) = 0;
  // Stores a copy of the snapshot under `key` as a new run and returns its id ("run-" and a
  // random UUID): same workflow id and super step, label "fork-of:{key.run_id}", the
  // source's values with each override put in order, and the current time. The source is
  // never changed. Missing source: the Internal error
  // "fork: source checkpoint {run_id}#{super_step} not found", and nothing is stored.
  virtual Task<Result<std::string>> fork(CheckpointKey key, Overrides overrides);
};

// Snapshots in storing order, never removed or replaced (equal keys may repeat), under a
// reader-writer lock held for one scan or one push. Every result is a copy. The operations
// never fail and never suspend.
class InMemoryCheckpointer final : public Checkpointer {
 public:
  InMemoryCheckpointer() = default;

  Task<Result<void>> put(Snapshot snapshot) override;
  Task<Result<std::optional<Snapshot>>> get(CheckpointKey key) override;
  Task<Result<std::optional<Snapshot>>> latest(std::string workflow_id, std::string run_id) override;
  Task<Result<std::vector<CheckpointMeta>>> list(std::string workflow_id, std::string run_id) override;

  // Stored snapshots, equal keys counted separately.
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }

 private:
  mutable std::shared_mutex m_;
  std::vector<Snapshot> snapshots_;
};

}  // namespace kelvo::state
