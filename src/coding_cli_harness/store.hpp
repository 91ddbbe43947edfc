#pragma once
// Where the harness keeps the record of every headless run, under its run id.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding_cli_core/event.hpp"
#include "coding_cli_harness/error.hpp"
#include "core/sharded_map.hpp"
#include "runtime/task.hpp"

namespace kelvo::coding_cli {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores a copy under the record's run id, replacing what was there.
  virtual Task<CliResult<void>> put(SessionRecord record) = 0;
  virtual Task<std::optional<SessionRecord>> get(std::string run_id) = 0;
  // At most `limit` records, newest `started_at` first.
  virtual Task<CliResult<std::vector<SessionRecord>>> list(std::size_t limit) = 0;
};

// Never fails; each operation completes without waiting.
class InMemorySessionStore final : public SessionStore {
 public:
  Task<CliResult<void>> put(SessionRecord record) override;
  Task<std::optional<SessionRecord>> get(std::string run_id) override;
  Task<CliResult<std::vector<SessionRecord>>> list(std::size_t limit) override;

 private:
  ShardedMap<std::string, SessionRecord> records_;
};

}  // namespace kelvo::coding_cli
