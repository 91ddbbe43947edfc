/*
 * Reads cron entries from YAML files and keeps a table of registered entries with the time each is
 * next due. The file functions and the Scheduler do not call each other: a caller loads entries
 * and registers them itself. Registering parses the expression once, through interval_ms and
 * parse_expression, and stores the interval in the slot. The Scheduler has no timer of its own; a
 * caller must keep calling fire_due, which returns the calls that are due and moves their times
 * on, and must then carry them out. The slots are shared between threads under mutex_.
 */
#include "host/cron.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/time.hpp"
#include "core/yaml.hpp"
#include "host/files.hpp"
#include "host/paths.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;

HostError scheduler_error(std::string message) {
  return HostError::message(HostErrorKind::Scheduler, std::move(message));
}

// The interval in milliseconds, refused when it does not fit 64 bits.
Result<std::uint64_t> interval_ms(std::string_view expression) {
  auto secs = parse_expression(expression);
  if (!secs) return secs.error();
  // Tested by division because the product itself could wrap. The largest interval that passes is
  // 18446744073709551 seconds.
  if (*secs > std::numeric_limits<std::uint64_t>::max() / 1000)
    return scheduler_error(fmt::format("interval too large in `{}`", expression));
  return *secs * 1000;
}

// now + interval, stopping at the 64-bit limit (an entry that far out is never due).
std::uint64_t due_after(std::uint64_t now, std::uint64_t interval) {
  // Subtracting from the limit cannot wrap, while comparing now + interval could look at a sum
  // that already had.
  return interval > std::numeric_limits<std::uint64_t>::max() - now
             ? std::numeric_limits<std::uint64_t>::max()
             : now + interval;
}

}  // namespace
}  // namespace kelvo::host

// The host namespace is closed above because a specialisation has to stand in a namespace
// enclosing its template. It must also come before parse_cron_text, which uses it.
template <>
struct kelvo::record::Read<kelvo::host::CronEntry> {
  static Result<kelvo::host::CronEntry> read(const Node& node) {
    using kelvo::host::CronEntry;
    static const auto fields = Fields<CronEntry>("struct CronEntry")
                                   .required("id", &CronEntry::id)
                                   .required("expression", &CronEntry::expression)
                                   .required("call", &CronEntry::call)
                                   .defaulted("input", &CronEntry::input)
                                   .defaulted("enabled", &CronEntry::enabled)
                                   .object_only();
    if (!node->is_object()) return node.invalid_type("struct CronEntry");
    return fields.read(node);
  }
};

namespace kelvo::host {

// Returns seconds: "every:15m" splits into the count 15 and the unit m and gives 15 * 60 = 900.
// Spaces are not skipped, so "every: 5m" is an invalid number. The count is judged before the
// unit, and the unit before the test for zero, so "every:0x" is reported for its unit.
Result<std::uint64_t> parse_expression(std::string_view expression) {
  constexpr std::string_view kPrefix = "every:";
  if (!expression.starts_with(kPrefix)) {
    return scheduler_error(fmt::format(
        "unsupported expression `{}` (expected `every:Ns`/`m`/`h`/`d`)", expression));
  }
  std::string_view rest = expression.substr(kPrefix.size());
  const auto invalid_number = [&] {
    return scheduler_error(fmt::format("invalid number in `{}`", expression));
  };
  if (rest.empty()) return invalid_number();
  // The unit is the last character, which may be a multi-byte one.
  std::size_t unit_start = rest.size() - 1;
  while (unit_start > 0 && (static_cast<unsigned char>(rest[unit_start]) & 0xC0) == 0x80) --unit_start;
  // For "5µ" the loop above steps back from the second byte of µ to its first, so the unit is the
  // whole character and the error message does not quote half of it.
  std::string_view count = rest.substr(0, unit_start);
  std::string_view unit = rest.substr(unit_start);
  // One plus sign is allowed; in "++5m" the second one fails the digit test below.
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty()) return invalid_number();
  std::uint64_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return invalid_number();
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n at 1844674407370955161 a next digit of 5
    // just reaches the 64-bit limit and is accepted, while 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return invalid_number();
    n = n * 10 + digit;
  }
  std::uint64_t scale = 0;
  if (unit == "s") scale = 1;
  else if (unit == "m") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else
    return scheduler_error(
        fmt::format("unsupported unit `{}` in `{}` (use s/m/h/d)", unit, expression));
  // An interval of zero would make the next due time equal to now, and the entry would fire on
  // each poll.
  if (n == 0) return scheduler_error(fmt::format("interval must be > 0 in `{}`", expression));
  // A count times its unit that passes 64 bits would wrap to a short interval.
  if (n > std::numeric_limits<std::uint64_t>::max() / scale)
    return scheduler_error(fmt::format("interval too large in `{}`", expression));
  return n * scale;
}

// The expression is taken as plain text here; a bad one is first noticed when the entry is
// registered.
Result<CronEntry> parse_cron_text(std::string_view text, const fs::path& file) {
  yaml::ReadOptions options;
  options.allow_duplicate_keys = true;  // the record reader names a repeated field
  auto doc = yaml::parse_document(text, options);
  if (!doc) return HostError::yaml(file, doc.error().to_string());
  auto entry = record::read<CronEntry>(*doc);
  if (!entry) return HostError::yaml(file, entry.error().to_string());
  return std::move(*entry);
}

// One file that cannot be read or parsed fails the whole load, so a caller never works with part
// of the folder unawares.
Result<std::vector<CronEntry>> load_crons(const fs::path& crons_dir) {
  auto entries = list_dir(crons_dir);
  if (!entries) return entries.error();
  std::vector<CronEntry> out;
  for (const auto& e : *entries) {
    const auto ext = e.extension();
    if (ext != "yaml" && ext != "yml") continue;
    auto text = read_text(e.path);
    if (!text) return text.error();
    auto entry = parse_cron_text(*text, e.path);
    if (!entry) return entry.error();
    out.push_back(std::move(*entry));
  }
  // Entries sharing an id are both kept, in the order their files were listed. Registered in that
  // order, the later one replaces the earlier.
  std::stable_sort(out.begin(), out.end(),
                   [](const CronEntry& a, const CronEntry& b) { return a.id < b.id; });
  return out;
}

// Neither parses the expression nor asks whether the file exists: an entry already stored under
// this id is replaced.
Result<fs::path> scaffold_cron(const fs::path& crons_dir, std::string_view cron_id,
                               std::string_view expression, const json::Value& call) {
  if (auto ok = check_plain_name(cron_id, "cron id", HostErrorKind::Scheduler); !ok) return ok.error();
  if (auto ok = create_dirs(crons_dir); !ok) return ok.error();
  const fs::path file = crons_dir / (std::string(cron_id) + ".yaml");
  json::OrderedValue doc = json::OrderedValue::object();
  doc["id"] = std::string(cron_id);
  doc["expression"] = std::string(expression);
  doc["call"] = json::OrderedValue::parse(json::dump(call));
  doc["input"] = json::OrderedValue::object();
  doc["enabled"] = true;
  const std::string text = yaml::emit(doc);
  // Read back what will be stored: the file must give the same entry.
  auto back = parse_cron_text(text, file);
  // An id such as 12 or true must come back as a string, not as a number or a boolean. The test
  // runs before write_atomic, so an entry that fails it leaves any earlier file as it was.
  if (!back || back->id != cron_id || back->expression != expression ||
      !json::strict_equal(back->call, call)) {
    return HostError::yaml(file, "the entry does not read back as written");
  }
  if (auto ok = write_atomic(file, text); !ok) return ok.error();
  return file;
}

Result<std::uint64_t> Scheduler::register_entry(CronEntry entry) {
  return register_entry_at(std::move(entry), time::now_ms());
}

// The first firing is one interval away, not at once: "every:5s" registered at 1000 is due at
// 6000. Registering an id again replaces its slot and restarts the wait, but a bad expression
// returns before the lock and leaves the old slot running.
Result<std::uint64_t> Scheduler::register_entry_at(CronEntry entry, std::uint64_t now_ms) {
  auto ms = interval_ms(entry.expression);
  if (!ms) return ms.error();
  const std::uint64_t due = due_after(now_ms, *ms);
  // Copied out first, because the call below moves the entry into the slot while it also needs the
  // key.
  std::string id = entry.id;
  std::lock_guard lock(mutex_);
  slots_.insert_or_assign(std::move(id), Slot{std::move(entry), *ms, due});
  return due;
}

bool Scheduler::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(std::string(id));
  if (it == slots_.end()) return false;
  slots_.erase(it);
  return true;
}

// Returns copies made under the lock, so the caller holds nothing that a later remove could pull
// away.
std::vector<CronEntry> Scheduler::list() const {
  std::lock_guard lock(mutex_);
  std::vector<CronEntry> out;
  out.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) out.push_back(slot.entry);
  return out;
}

std::vector<CronFireResult> Scheduler::fire_due() { return fire_due_at(time::now_ms()); }

// Missed runs are not made up for. An entry with an interval of 5000 that was due at 6000 and is
// polled at 17000 fires once and is next due at 22000, counted from the poll and not from 6000.
std::vector<CronFireResult> Scheduler::fire_due_at(std::uint64_t now_ms) {
  std::vector<CronFireResult> out;
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : slots_) {
    if (slot.due_ms > now_ms || !slot.entry.enabled) continue;
    // Copies the call and input out, so the caller can run them after the lock is released, even
    // if the entry has been removed by then.
    out.push_back(CronFireResult{id, slot.entry.call, slot.entry.input, now_ms});
    slot.due_ms = due_after(now_ms, slot.interval_ms);
  }
  return out;
}

}  // namespace kelvo::host
