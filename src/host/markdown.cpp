/*
 * Splits a text into YAML front matter and body, extracts bullet items, and holds the helpers
 * through which host code reads and writes YAML. A file goes from read to parse_str, which hands
 * the block between the fences to read_yaml and checks the kind and tag of its root before keeping
 * it. The remaining functions work on their arguments alone and share no state. Failures travel as
 * Result values that carry the path to name.
 */
#include "host/markdown.hpp"

#include <exception>

#include "core/text.hpp"
#include "core/yaml.hpp"
#include "host/files.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

Result<MarkdownDoc> MarkdownDoc::read(const fs::path& path) {
  auto text = read_text_if_file(path);
  if (!text) return text.error();
  // This document has no source_path, so it does not compare equal to one parsed from an empty
  // file that exists.
  if (!*text) return MarkdownDoc{};
  return parse_str(**text, path);
}

Result<MarkdownDoc> MarkdownDoc::parse_str(std::string_view text, std::optional<fs::path> source) {
  MarkdownDoc doc;
  std::string_view rest;
  std::size_t close = std::string_view::npos;
  // For "---\na: 1\n---\nHi", rest is "a: 1\n---\nHi", close is 4 and the body starts at 4 + 5 =
  // 9, giving "Hi". Without either fence close stays npos and the whole text is body.
  if (text.size() >= 4 && text.substr(0, 4) == "---\n") {
    rest = text.substr(4);
    close = rest.find("\n---\n");
  }
  if (close == std::string_view::npos) {
    doc.body = std::string(text);
    doc.source_path = std::move(source);
    return doc;
  }
  // May refer into `source`, so `source` can be moved only after the last use of `where`.
  const fs::path& where = source ? *source : kInlinePath;
  yaml::ReadOptions cut;  // the closing "\n---\n" takes the line break of the block's last line
  cut.last_line_break_cut = true;
  auto yaml = read_yaml(rest.substr(0, close), where, cut);
  if (!yaml) return yaml.error();
  const json::Value& root = yaml->root();
  // A tagged root is refused even when it is a mapping. An untagged null, as from a block of
  // comments, passes both tests and leaves the default empty object.
  if (root.is_object() && root_tag(*yaml).empty()) {
    doc.frontmatter = root;  // non-string keys stay, under their YAML text
  } else if (!root.is_null() || !root_tag(*yaml).empty()) {
    return HostError::markdown(where, "frontmatter must be a YAML mapping");
  }
  doc.body = std::string(rest.substr(close + 5));
  doc.source_path = std::move(source);
  return doc;
}

bool MarkdownDoc::is_empty() const { return frontmatter.empty() && text::trim(body).empty(); }

std::vector<std::string> split_bullets(std::string_view body) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound is inclusive because start may equal size() after a final line feed; the last line
  // sets start to size() + 1, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? body.size() + 1 : end + 1;
    line = text::trim(line);  // a carriage return before the line feed goes with the trim
    if (line.empty() || line.front() == '#' || text::char_count(line) == 1) continue;
    // The size test must come first, since it guards line[1]. Lines are already trimmed, so
    // indented bullets are taken as flat items.
    if (line.size() < 2 || line[1] != ' ' || (line[0] != '-' && line[0] != '*' && line[0] != '+')) continue;
    std::string_view item = text::trim(line.substr(2));
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

Result<json::Document> read_yaml(std::string_view text, const fs::path& path, const yaml::ReadOptions& options) {
  auto doc = yaml::parse_document(text, options);
  if (!doc) return HostError::yaml(path, doc.error().to_string());
  return std::move(*doc);
}

std::string root_tag(const json::Document& doc) {
  const auto* node = doc.source().find(doc.root());
  return node == nullptr ? std::string() : node->tag;
}

// JSON keys are text, so YAML keys 1 and "1" share one entry. The erasing must come before the
// restoring, or it would remove the string-keyed entry just put back.
json::Value string_keyed(const json::Document& doc, const json::Value& value) {
  json::Value out = value;
  if (const auto* node = doc.source().find(value)) {
    for (const auto& key : node->non_string_keys) out.erase(key);
    // A string-keyed entry stays even where a later key of another kind had its text.
    for (const auto& [key, entry] : node->replaced_string_entries) out[key] = entry;
  }
  return out;
}

json::OrderedValue to_ordered(const json::Value& value) {
  if (value.is_object()) {
    json::OrderedValue out = json::OrderedValue::object();
    for (const auto& [k, v] : value.items()) out[k] = to_ordered(v);
    return out;
  }
  if (value.is_array()) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const auto& v : value) out.push_back(to_ordered(v));
    return out;
  }
  // Unsigned is tested first because is_number_integer also holds for unsigned numbers, and values
  // from 2^63 up do not fit int64_t.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return value.get<std::string>();
  return nullptr;
}

// Turns an exception from the emitter into an error value, so callers have a single failure path
// to handle.
Result<std::string> write_yaml(const json::OrderedValue& value, const fs::path& path) {
  try {
    return yaml::emit(value);
  } catch (const std::exception& e) {
    return HostError::yaml(path, e.what());
  }
}

}  // namespace kelvo::host
