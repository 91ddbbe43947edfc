#pragma once
// The one structured logging facade: an event has a level, a target naming the component
// and module ("kelvo_agents_channel_harness::outbound"), a message and named fields.
//
// Silent by default. The environment variable KELVO_LOG, read once, turns output on: a
// comma-separated list of directives, each a level ("info"), a target with a level
// ("kelvo_agents_stt_remote_core=debug") or a bare target (everything for it). Levels are
// off, error, warn, info, debug, trace (any case). A target directive covers the target
// itself and its "::" children; the longest matching one wins, else the bare level.
// Enabled events go to standard error, one line each.
//
// A disabled event costs one relaxed atomic load; its fields are not even formatted.
#include <atomic>
#include <concepts>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvo::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Field {
  std::string key;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field named `key`, or nullptr.
  const std::string* field(std::string_view key) const;
};

// A parsed KELVO_LOG value.
class Filter {
 public:
  // Unknown level names make their directive ignored; an empty text enables nothing.
  static Filter parse(std::string_view spec);
  bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive enables.
  Level max_level() const;

 private:
  Level default_level_ = Level::Off;
  std::vector<std::pair<std::string, Level>> directives_;
};

namespace detail {

inline constexpr int kUninitialised = 100;
// The most verbose level anything (the environment filter or a capture sink) may want;
// kUninitialised until the environment has been read.
extern std::atomic<int> g_max_level;

bool enabled_slow(Level level, std::string_view target);
void dispatch(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

std::string float_text(double value);
std::string float_text(float value);

template <class T>
std::string field_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_text(value);
  } else {
    return fmt::format("{}", value);
  }
}

inline void collect(std::vector<Field>&) {}

template <class K, class V, class... Rest>
void collect(std::vector<Field>& out, const K& key, const V& value, const Rest&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "field keys are strings");
  out.push_back(Field{std::string(std::string_view(key)), field_text(value)});
  collect(out, rest...);
}

}  // namespace detail

// Whether an event at `level` for `target` would be written or captured.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// One event; the fields follow as alternating keys and values:
//   log::event(log::Level::Warn, "kelvo_agents_channel_harness::outbound", "outbound failed",
//              "channel", channel_id, "error", error_text);
// Values are strings, booleans, numbers (floats in their display form) or anything fmt
// can format.
template <class... KV>
void event(Level level, std::string_view target, std::string_view message, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "fields come as key, value pairs");
  if (level == Level::Off || !enabled(level, target)) return;
  std::vector<Field> fields;
  fields.reserve(sizeof...(KV) / 2);
  detail::collect(fields, kv...);
  detail::dispatch(level, target, message, std::move(fields));
}

template <class... KV>
void error(std::string_view target, std::string_view message, const KV&... kv) {
  event(Level::Error, target, message, kv...);
}
template <class... KV>
void warn(std::string_view target, std::string_view message, const KV&... kv) {
  event(Level::Warn, target, message, kv...);
}
template <class... KV>
void info(std::string_view target, std::string_view message, const KV&... kv) {
  event(Level::Info, target, message, kv...);
}
template <class... KV>
void debug(std::string_view target, std::string_view message, const KV&... kv) {
  event(Level::Debug, target, message, kv...);
}
template <class... KV>
void trace(std::string_view target, std::string_view message, const KV&... kv) {
  event(Level::Trace, target, message, kv...);
}

// While alive, records every event at `max_level` or more severe, from any thread,
// whatever KELVO_LOG says (output to standard error still follows KELVO_LOG). Several
// sinks may be alive at once; each sees every event from its creation on.
class CaptureSink {
 public:
  explicit CaptureSink(Level max_level = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  void clear();

  Level max_level() const { return max_level_; }

 private:
  friend void detail::dispatch(Level, std::string_view, std::string_view, std::vector<Field>);
  void push(const Record& record);

  Level max_level_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace kelvo::log
