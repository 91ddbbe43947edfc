#include "host/event_log.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "host/files.hpp"

namespace kelvo::record {
template <>
struct Read<host::EventRecord> {
  static Result<host::EventRecord> read(const Node& node) {
    static const auto fields = Fields<host::EventRecord>("struct EventRecord")
                                   .required("ts_ms", &host::EventRecord::ts_ms)
                                   .required("kind", &host::EventRecord::kind)
                                   .nullable("agent_id", &host::EventRecord::agent_id)
                                   .required("payload", &host::EventRecord::payload);
    return fields.read(node);
  }
};
}  // namespace kelvo::record

namespace kelvo::host {

namespace {

bool only_whitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

std::string event_line(const EventRecord& record) {
  std::string out = "{\"ts_ms\":";
  out += std::to_string(record.ts_ms);
  out += ",\"kind\":";
  out += json::dump(json::Value(record.kind));
  out += ",\"agent_id\":";
  out += record.agent_id ? json::dump(json::Value(*record.agent_id)) : std::string("null");
  out += ",\"payload\":";
  out += json::dump(record.payload);
  out += '}';
  return out;
}

namespace {

// The common shape, read by moving its parts out: an object whose members are of the kinds
// they should be. Anything else (the array form, a wrong kind, a missing member) is left to
// the record reader, which also words the error.
std::optional<EventRecord> read_plain_record(json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  EventRecord r;
  bool ts = false, kind = false, payload = false;
  for (auto& [key, val] : v.get_ref<json::Value::object_t&>()) {
    if (key == "ts_ms") {
      if (!val.is_number_unsigned()) return std::nullopt;
      r.ts_ms = val.get<std::uint64_t>();
      ts = true;
    } else if (key == "kind") {
      if (!val.is_string()) return std::nullopt;
      r.kind = std::move(val.get_ref<std::string&>());
      kind = true;
    } else if (key == "agent_id") {
      if (val.is_string()) {
        r.agent_id = std::move(val.get_ref<std::string&>());
      } else if (!val.is_null()) {
        return std::nullopt;
      }
    } else if (key == "payload") {
      r.payload = std::move(val);
      payload = true;
    }
  }
  if (!ts || !kind || !payload) return std::nullopt;
  return r;
}

}  // namespace

json::Result<EventRecord> parse_event_line(std::string_view line) {
  const json::ReadOptions options{.allow_duplicate_keys = false};
  // Most lines are good: read them without keeping node positions, and read a line again
  // with positions only when it fails, for an error that says where.
  if (auto value = json::parse(line, options)) {
    if (auto rec = read_plain_record(*value)) return std::move(*rec);
  }
  return record::read_text<EventRecord>(line, options);
}

EventLog::EventLog(std::filesystem::path path)
    : path_(std::move(path)), write_lock_(std::make_shared<std::mutex>()) {}

Result<void> EventLog::emit(const EventRecord& record) const {
  std::lock_guard lock(*write_lock_);
  const std::filesystem::path parent = path_.parent_path();
  if (!parent.empty()) {
    if (auto made = create_dirs(parent); !made) return made.error();
  }
  if (auto fits = check_nesting(path_, record.payload); !fits) return fits;
  std::string line;
  try {
    line = event_line(record);
  } catch (const std::exception& e) {
    return HostError::json(path_, e.what());
  }
  // The writer passes string bytes through; a line that is not UTF-8 would make the whole
  // log unreadable afterwards, so it is refused here instead.
  if (!text::is_valid_utf8(line)) return HostError::json(path_, "string is not valid UTF-8");
  return append_record(path_, line);
}

Result<std::vector<EventRecord>> EventLog::read_all() const {
  std::vector<EventRecord> out;
  if (!path_is_file(path_)) return out;
  // Checked again on the open file: what stood there a moment ago may have been replaced.
  auto f = file::open_regular(path_);
  if (!f) return HostError::io(path_, f.error());

  // Lines are cut from a growing buffer read in large blocks; a line that straddles two
  // blocks is completed by the next read.
  std::string buf;
  std::size_t start = 0;  // first byte of the current line in buf
  std::size_t line_no = 0;
  bool eof = false;
  constexpr std::size_t kBlock = 1 << 20;

  auto take_line = [&](std::string_view line) -> std::optional<HostError> {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (only_whitespace(line)) return std::nullopt;
    auto rec = parse_event_line(line);
    if (!rec) {
      // A line that parses is valid UTF-8; only a failed one needs the check.
      if (!text::is_valid_utf8(line)) return HostError::io(path_, std::string("stream did not contain valid UTF-8"));
      json::ParseError e = rec.error();
      // Each line is parsed on its own; the position is given in the file's lines.
      if (e.line == 0) e.line = 1;
      e.line = line_no + (e.line - 1);
      return HostError::json(path_, e.to_string());
    }
    out.push_back(std::move(*rec));
    return std::nullopt;
  };

  while (!eof) {
    if (start > 0 && start >= buf.size() / 2) {
      buf.erase(0, start);
      start = 0;
    }
    const std::size_t old = buf.size();
    buf.resize(old + kBlock);
    ssize_t n;
    do {
      n = ::read(f->get(), buf.data() + old, kBlock);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return HostError::io(path_, std::error_code(errno, std::generic_category()));
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof = true;
    std::size_t scan = old > start ? old : start;
    for (;;) {
      const std::size_t nl = buf.find('\n', scan);
      if (nl == std::string::npos) break;
      if (auto e = take_line(std::string_view(buf).substr(start, nl - start))) return *e;
      start = nl + 1;
      scan = start;
    }
  }
  if (start < buf.size()) {
    if (auto e = take_line(std::string_view(buf).substr(start))) return *e;
  }
  return out;
}

}  // namespace kelvo::host
