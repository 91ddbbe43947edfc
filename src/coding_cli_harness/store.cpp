/*
 * Keeps session records in a sharded in-memory map keyed by run id. Listing copies every record
 * out and then sorts the copies, so its cost grows with the whole store, not with the limit.
 */
#include "coding_cli_harness/store.hpp"

#include <algorithm>

namespace kelvo::coding_cli {

Task<CliResult<void>> InMemorySessionStore::put(SessionRecord record) {
  std::string key = record.run_id;
  auto replaced = records_.insert(std::move(key), std::move(record));
  (void)replaced;
  co_return CliResult<void>();
}

Task<std::optional<SessionRecord>> InMemorySessionStore::get(std::string run_id) { co_return records_.find(run_id); }

Task<CliResult<std::vector<SessionRecord>>> InMemorySessionStore::list(std::size_t limit) {
  std::vector<SessionRecord> out;
  records_.for_each([&](const std::string&, const SessionRecord& r) { out.push_back(r); });
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionRecord& a, const SessionRecord& b) { return a.started_at > b.started_at; });
  // Cut only after sorting, so the newest remain; a limit of 0 gives an empty list.
  if (out.size() > limit) out.resize(limit);
  co_return out;
}

}  // namespace kelvo::coding_cli
