#pragma once
// The host's event log: an append-only file of JSON lines, one EventRecord per line.
//
//   EventLog log(paths.events_jsonl());
//   log.emit({time::now_ms(), "turn", "a1", payload});   // {"ts_ms":..,"kind":"turn",...}\n
//   auto all = log.read_all();                            // every record, in file order
//
// Appending: every line goes to the file together with its line feed in one write(2) on a
// descriptor opened with O_APPEND, so writers that share no lock (two EventLog objects on one
// path, two processes) never interleave inside a line. Emits through one object and its
// copies are also serialised by the object's mutex, so they land in call order. A log whose
// last line lacks its line feed (a writer killed mid-write) gets the next record on a line of
// its own, so the fragment never swallows it.
//
// Reading takes no lock. One line that is not a record fails the whole read: a log is either
// read completely or not at all, never silently shortened. The error names the line's number
// in the file, so a torn line is easy to find and remove.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"

namespace kelvo::host {

struct EventRecord {
  std::uint64_t ts_ms = 0;
  std::string kind;
  std::optional<std::string> agent_id;
  json::Value payload;
};

// The line form without its line feed: {"ts_ms":..,"kind":..,"agent_id":..|null,"payload":..}.
// Throws what the JSON writer throws (text that is not UTF-8).
std::string event_line(const EventRecord& record);
// One line back into a record: an object with "ts_ms", "kind" and "payload" required,
// "agent_id" optional (null: none), other keys ignored, a repeated key refused; or the four
// values as an array in field order.
json::Result<EventRecord> parse_event_line(std::string_view line);

class EventLog {
 public:
  explicit EventLog(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Creates the parent folders, then appends the record's line.
  Result<void> emit(const EventRecord& record) const;
  // Every record in file order; a missing log (or a path that is no regular file) is empty.
  Result<std::vector<EventRecord>> read_all() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::mutex> write_lock_;
};

}  // namespace kelvo::host
