/*
 * Decides whether a log event is wanted, writes it to standard error and copies it to the live
 * capture sinks. The first check finds the sentinel in g_max_level, which no level exceeds, and so
 * reaches enabled_slow, which reads KELVO_LOG once. From then on the atomic holds the most verbose
 * level that the filter or a sink wants, and turns away anything beyond it without a lock. Events
 * that pass go to dispatch, which tests the filter and each sink separately. The sink list is
 * guarded by sinks_mutex, and each change to it recomputes the atomic.
 */
#include "core/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/format.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace kelvo::log {

namespace detail {
std::atomic<int> g_max_level{kUninitialised};
}  // namespace detail

namespace {

std::optional<Level> parse_level(std::string_view name) {
  const std::string lower = text::to_lower(name);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A directive "a::b" covers "a::b" and "a::b::c" but not "a::bc", because a longer target must
// continue with "::".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct State {
  std::once_flag env_once;
  Filter env;  // written once under env_once, read-only afterwards
  std::mutex sinks_mutex;
  std::vector<CaptureSink*> sinks;
};

State& state() {
  static State* s = new State();  // never destroyed: events may come from exit handlers
  return *s;
}

// Caller holds sinks_mutex (or is the one-time initialiser before any sink exists).
void recompute_max_level(State& s) {
  // This is an upper bound across all targets: a filter maximum of Warn (2) and a Debug (4) sink
  // store 4, and the per-target decision is left to enabled_slow.
  int level = static_cast<int>(s.env.max_level());
  for (const CaptureSink* sink : s.sinks) level = std::max(level, static_cast<int>(sink->max_level()));
  detail::g_max_level.store(level, std::memory_order_relaxed);
}

// Code that reads env must come through here: call_once makes concurrent first callers wait until
// the filter is complete. An unset variable parses as empty text, which leaves the level at Off.
State& initialised_state() {
  State& s = state();
  std::call_once(s.env_once, [&s] {
    const char* spec = std::getenv("KELVO_LOG");
    s.env = Filter::parse(spec ? std::string_view(spec) : std::string_view{});
    std::lock_guard lock(s.sinks_mutex);
    recompute_max_level(s);
  });
  return s;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // pass the <= 0x20 test.
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '"' || c == '=' || c == '\\';
  });
}

void write_line(const Record& r) {
  std::string line = fmt::format("{} {:<5} {}: {}", time::rfc3339_from_ms(static_cast<std::int64_t>(time::now_ms())),
                                 level_name(r.level), r.target, r.message);
  for (const Field& f : r.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    if (needs_quotes(f.value)) {
      text::append_debug_quoted(line, f.value);
    } else {
      line += f.value;
    }
  }
  line += '\n';
  // One write per line so that lines of concurrent events do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

const std::string* Record::field(std::string_view key) const {
  for (const Field& f : fields)
    if (f.key == key) return &f.value;
  return nullptr;
}

// For example, "info,a=debug,b" gives default Info, a at Debug and b at Trace. A later bare level
// replaces an earlier one.
Filter Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    const std::string_view directive = text::trim(spec.substr(0, comma));
    // Advances before any continue below, so skipped directives cannot stall the loop.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        filter.default_level_ = *level;
      } else {
        filter.directives_.emplace_back(std::string(directive), Level::Trace);
      }
      continue;
    }
    const std::string_view target = text::trim(directive.substr(0, eq));
    const auto level = parse_level(text::trim(directive.substr(eq + 1)));
    if (target.empty() || !level) continue;
    filter.directives_.emplace_back(std::string(target), *level);
  }
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  const std::pair<std::string, Level>* best = nullptr;
  // Covering directives of equal length are the same text, so >= lets the later one win:
  // "a=warn,a=debug" gives Debug.
  for (const auto& d : directives_)
    if (covers(d.first, target) && (best == nullptr || d.first.size() >= best->first.size())) best = &d;
  // A match replaces the default even when it is stricter: "debug,a=off" silences a.
  const Level limit = best ? best->second : default_level_;
  return static_cast<int>(level) <= static_cast<int>(limit);
}

Level Filter::max_level() const {
  Level level = default_level_;
  for (const auto& d : directives_)
    if (static_cast<int>(d.second) > static_cast<int>(level)) level = d.second;
  return level;
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
  State& s = initialised_state();
  // Needs no lock, since env does not change after initialisation.
  if (s.env.allows(level, target)) return true;
  std::lock_guard lock(s.sinks_mutex);
  return std::any_of(s.sinks.begin(), s.sinks.end(), [level](const CaptureSink* sink) {
    return static_cast<int>(level) <= static_cast<int>(sink->max_level());
  });
}

void dispatch(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  State& s = initialised_state();
  Record record{level, std::string(target), std::string(message), std::move(fields)};
  // Tested again because the event may have been enabled only for a sink. Writing before taking
  // sinks_mutex keeps output from holding up sink registration.
  if (s.env.allows(level, target)) write_line(record);
  std::lock_guard lock(s.sinks_mutex);
  // Holding sinks_mutex through push keeps each sink alive, as its destructor needs the same mutex
  // to unregister. The lock order is sinks_mutex, then the sink's own mutex_.
  for (CaptureSink* sink : s.sinks)
    if (static_cast<int>(level) <= static_cast<int>(sink->max_level())) sink->push(record);
}

std::string float_text(double value) { return text::display_f64(value); }
std::string float_text(float value) { return text::display_f32(value); }

}  // namespace detail

CaptureSink::CaptureSink(Level max_level) : max_level_(max_level) {
  // Must come before the lock: first-time initialisation takes sinks_mutex itself and would
  // deadlock.
  State& s = initialised_state();
  std::lock_guard lock(s.sinks_mutex);
  s.sinks.push_back(this);
  recompute_max_level(s);
}

CaptureSink::~CaptureSink() {
  State& s = initialised_state();
  std::lock_guard lock(s.sinks_mutex);
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), this), s.sinks.end());
  recompute_max_level(s);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void CaptureSink::push(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

}  // namespace kelvo::log
