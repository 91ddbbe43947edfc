#include "ingest/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::ingest {

Loader::~Loader() = default;

std::string path_text(std::string_view path) {
  if (text::is_valid_utf8(path)) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (std::size_t pos = 0; pos < path.size();) {
    text::Decoded d = text::decode_utf8(path, pos);
    if (d.valid) {
      out.append(path.substr(pos, d.length));
    } else {
      text::append_utf8(out, text::kReplacementChar);
    }
    pos += d.length;
  }
  return out;
}

namespace {

// The whole file in one string, read straight into its final storage; or the system's text
// for why it could not be read.
struct FileBytes {
  std::string bytes;
  std::string error;  // empty on success
};

FileBytes read_file(const std::string& path) {
  FileBytes out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The file's text, or the "read {}: {}" failure.
Task<Result<std::string>> read_text(const std::string& path, const std::string& shown) {
  std::string p = path;
  auto work = runtime::run_blocking([p = std::move(p)] {
    FileBytes f = read_file(p);
    if (f.error.empty() && !text::is_valid_utf8(f.bytes)) {
      f.error = "stream did not contain valid UTF-8";
      f.bytes.clear();
    }
    return f;
  });
  FileBytes got = co_await std::move(work);
  if (!got.error.empty()) co_return AgentError::internal(fmt::format("read {}: {}", shown, got.error));
  co_return std::move(got.bytes);
}

json::Value path_metadata(const std::string& shown) {
  json::Value meta = json::Value::object();
  meta["path"] = shown;
  return meta;
}

// The documents `parse(shown, content)` makes of every file, in order; the first failure
// ends the load.
template <class Parse>
Task<Result<std::vector<Document>>> load_each(const std::vector<std::string>& paths, Parse parse) {
  std::vector<Document> docs;
  for (const std::string& path : paths) {
    const std::string shown = path_text(path);
    auto read = read_text(path, shown);
    Result<std::string> content = co_await std::move(read);
    if (!content) co_return content.error();
    Result<std::vector<Document>> made = parse(shown, std::move(*content));
    if (!made) co_return made.error();
    docs.insert(docs.end(), std::make_move_iterator(made->begin()), std::make_move_iterator(made->end()));
  }
  co_return docs;
}

}  // namespace

Task<Result<std::vector<Document>>> TextLoader::load() {
  auto run = load_each(paths_, [](const std::string& shown, std::string content) -> Result<std::vector<Document>> {
    std::vector<Document> one;
    one.emplace_back(shown, std::move(content), path_metadata(shown), 0.0f);
    return one;
  });
  co_return co_await std::move(run);
}

Task<Result<std::vector<Document>>> MarkdownLoader::load() {
  auto run = TextLoader::load();
  Result<std::vector<Document>> docs = co_await std::move(run);
  if (!docs) co_return docs;
  for (Document& d : *docs) {
    if (d.metadata.is_object()) d.metadata["kind"] = "markdown";
  }
  co_return docs;
}

Result<std::vector<Document>> parse_json_documents(const std::string& shown, std::string_view content) {
  json::Result<json::Value> parsed = json::parse(content);
  if (!parsed) return AgentError::internal(fmt::format("parse {}: {}", shown, parsed.error().to_string()));
  json::Value& root = *parsed;
  if (!root.is_array()) return AgentError::internal(fmt::format("{}: not a JSON array", shown));
  std::vector<Document> docs;
  docs.reserve(root.size());
  for (json::Value& el : root) {
    Document d;
    if (el.is_object()) {
      if (auto it = el.find("id"); it != el.end() && it->is_string()) d.id = std::move(it->get_ref<std::string&>());
      if (auto it = el.find("text"); it != el.end() && it->is_string()) {
        d.text = std::move(it->get_ref<std::string&>());
      }
      if (auto it = el.find("metadata"); it != el.end()) d.metadata = std::move(*it);
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

Task<Result<std::vector<Document>>> JsonLoader::load() {
  auto run = load_each(paths_, [](const std::string& shown, std::string content) {
    return parse_json_documents(shown, content);
  });
  co_return co_await std::move(run);
}

namespace {

// Reads RFC 4180 records: fields separated by commas, records by line feeds (a carriage
// return right before the line feed is dropped), a field in double quotes may hold commas,
// line breaks and doubled quotes. Characters after a closing quote, up to the next comma or
// line end, are kept as part of the field, the way a lenient reader takes them.
class CsvReader {
 public:
  explicit CsvReader(std::string_view s) : s_(s) {}

  bool done() const { return pos_ >= s_.size(); }
  // The 1-based line where the record that failed began.
  std::size_t failed_line() const { return failed_line_; }

  // The next record's fields, or false when a quoted field never closes.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    for (;;) {
      std::string field;
      if (pos_ < s_.size() && s_[pos_] == '"') {
        const std::size_t quote_line = line_;
        ++pos_;
        for (;;) {
          const std::size_t q = s_.find('"', pos_);
          if (q == std::string_view::npos) {
            failed_line_ = quote_line;
            return false;
          }
          count_lines(pos_, q);
          field.append(s_.substr(pos_, q - pos_));
          pos_ = q + 1;
          if (pos_ < s_.size() && s_[pos_] == '"') {
            field.push_back('"');
            ++pos_;
            continue;
          }
          break;
        }
      }
      const std::size_t end = s_.find_first_of(",\n", pos_);
      const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
      std::string_view raw = s_.substr(pos_, stop - pos_);
      if (stop < s_.size() && s_[stop] == '\n' && !raw.empty() && raw.back() == '\r' ) {
        raw.remove_suffix(1);
      }
      field.append(raw);
      fields.push_back(std::move(field));
      pos_ = stop;
      if (pos_ >= s_.size()) return true;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      ++pos_;  // the line feed
      ++line_;
      return true;
    }
  }

 private:
  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) line_ += s_[i] == '\n';
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t failed_line_ = 0;
};

}  // namespace

Result<std::vector<Document>> parse_csv_documents(const std::string& shown, std::string_view content,
                                                  const std::string& text_field) {
  std::vector<Document> docs;
  CsvReader reader(content);
  if (reader.done()) return docs;
  auto unterminated = [&] {
    return AgentError::internal(
        fmt::format("parse {}: quoted field opened at line {} is never closed", shown, reader.failed_line()));
  };
  std::vector<std::string> header;
  if (!reader.next(header)) return unterminated();
  std::size_t text_col = header.size();
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == text_field) {
      text_col = i;
      break;
    }
  }
  if (text_col == header.size()) return AgentError::internal(fmt::format("text field {} missing", text_field));

  std::vector<std::string> fields;
  for (std::size_t row = 0; !reader.done(); ++row) {
    if (!reader.next(fields)) return unterminated();
    if (fields.size() != header.size()) continue;
    json::Value meta = json::Value::object();
    for (std::size_t i = 0; i < header.size(); ++i) meta[header[i]] = fields[i];
    docs.emplace_back(fmt::format("{}#{}", shown, row), std::move(fields[text_col]), std::move(meta), 0.0f);
  }
  return docs;
}

Task<Result<std::vector<Document>>> CsvLoader::load() {
  auto run = load_each(paths_, [this](const std::string& shown, std::string content) {
    return parse_csv_documents(shown, content, text_field_);
  });
  co_return co_await std::move(run);
}

}  // namespace kelvo::ingest
