#pragma once
// Crons: periodic calls kept as YAML files in the host's crons folder, and the Scheduler, an
// in-memory table of registered entries with the time each is next due.
//
// The scheduler never fires on its own and never runs a call: a caller polls fire_due(),
// receives the calls that are due and runs them.
//
//   Scheduler s;
//   for (auto& e : load_crons(host.crons_dir()).value()) s.register_entry(e).value();
//   for (auto& fired : s.fire_due()) run(fired.call, fired.input);
//
// Times are wall-clock milliseconds since the Unix epoch. Interval expressions are
// "every:" + count + unit (s, m, h, d); an interval whose milliseconds do not fit 64 bits is
// refused when parsed, and due times that would pass the 64-bit limit stop there instead of
// wrapping round to the past.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"

namespace kelvo::host {

struct CronEntry {
  std::string id;
  std::string expression;
  json::Value call;
  json::Value input;  // null when a file leaves it out
  bool enabled = true;
};

struct CronFireResult {
  std::string cron_id;
  json::Value call;
  json::Value input;
  std::uint64_t fired_at_ms = 0;
};

// The interval of an expression in whole seconds, or HostError::Scheduler.
Result<std::uint64_t> parse_expression(std::string_view expression);

// One cron file's text (exactly one YAML mapping) as an entry; errors are the reader's
// messages ("missing field `call`").
Result<CronEntry> parse_cron_text(std::string_view text, const std::filesystem::path& file);
// Every *.yaml / *.yml file directly in `crons_dir`, sorted by id. An absent folder is empty.
Result<std::vector<CronEntry>> load_crons(const std::filesystem::path& crons_dir);
// Writes <crons_dir>/<cron_id>.yaml (id, expression, call, input {}, enabled true), replacing
// an existing file atomically. `cron_id` must be a plain name; the expression is not checked.
Result<std::filesystem::path> scaffold_cron(const std::filesystem::path& crons_dir,
                                            std::string_view cron_id, std::string_view expression,
                                            const json::Value& call);

// Shared by reference between threads: one lock guards both maps for each whole operation.
class Scheduler {
 public:
  // Stores the entry (replacing one with the same id) and returns its first due time, one
  // interval from now. A bad expression changes nothing.
  Result<std::uint64_t> register_entry(CronEntry entry);
  // Whether an entry was registered under `id`.
  bool remove(std::string_view id);
  // Copies of every registered entry, in no particular order.
  std::vector<CronEntry> list() const;
  // Every enabled entry whose due time is at or before now fires once and is due again one
  // interval after now. Disabled entries stay due and never fire.
  std::vector<CronFireResult> fire_due();

  // The same with the clock reading given (tests and benchmarks).
  Result<std::uint64_t> register_entry_at(CronEntry entry, std::uint64_t now_ms);
  std::vector<CronFireResult> fire_due_at(std::uint64_t now_ms);

 private:
  struct Slot {
    CronEntry entry;
    std::uint64_t interval_ms = 0;
    std::uint64_t due_ms = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace kelvo::host
