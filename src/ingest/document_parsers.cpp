// The pure parts of loading: path text, JSON and CSV documents from bytes already read. Kept
// apart from the file reading so that the parsers can be fuzzed on their own.
#include <fmt/format.h>

#include "core/text.hpp"
#include "ingest/loader.hpp"

namespace kelvo::ingest {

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

}  // namespace kelvo::ingest
