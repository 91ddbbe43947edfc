#pragma once
// Markdown documents with an optional YAML front-matter block (SOUL.md, RULES.md, MEMORY.md,
// USER.md, SKILL.md), the bullet-list extractor for RULES.md and MEMORY.md, and the YAML
// reading rules every host file shares.
//
// Front matter: the text begins with "---\n" and the block runs to the first "\n---\n"
// after it; the body is everything after that, unchanged. Anything else is all body.
//
//   auto doc = MarkdownDoc::read(paths.rules_md());      // a missing file is an empty doc
//   for (auto& rule : split_bullets(doc->body)) ...
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/yaml.hpp"
#include "host/error.hpp"

namespace kelvo::host {

struct MarkdownDoc {
  std::string body;
  std::optional<std::filesystem::path> source_path;
  json::Value frontmatter = json::Value::object();  // always an object, keys sorted

  // A path that is not a regular file (links followed) reads as an empty document.
  static Result<MarkdownDoc> read(const std::filesystem::path& path);
  // `source` names the document in errors ("<inline>" without one) and becomes source_path.
  static Result<MarkdownDoc> parse_str(std::string_view text,
                                       std::optional<std::filesystem::path> source = std::nullopt);

  // No front-matter entries and a body that is empty or only white space.
  bool is_empty() const;

  friend bool operator==(const MarkdownDoc&, const MarkdownDoc&) = default;
};

// The "- ", "* " and "+ " items of a body, trimmed, in line order.
std::vector<std::string> split_bullets(std::string_view body);

// ---- YAML shared by the host's readers ------------------------------------------------------

// One YAML document read into JSON (null for an empty or comment-only text); a reader
// error, a second document or a repeated key is HostError::Yaml naming `path`.
Result<json::Document> read_yaml(std::string_view text, const std::filesystem::path& path,
                                 const yaml::ReadOptions& options = {});
// The explicit tag of the document's root, empty when untagged.
std::string root_tag(const json::Document& doc);
// A copy of the mapping `value` (a node of `doc`) without the entries whose YAML key was not
// a string; of two entries whose keys end with the same text, the string-keyed one.
json::Value string_keyed(const json::Document& doc, const json::Value& value);
// The same value with members kept in insertion order (for writers that fix a key order).
json::OrderedValue to_ordered(const json::Value& value);
// YAML text of a value (block style, keys in the value's order); a writer failure is
// HostError::Yaml naming `path`.
Result<std::string> write_yaml(const json::OrderedValue& value, const std::filesystem::path& path);

// The path shown for front matter of text that came from no file.
inline const std::filesystem::path kInlinePath{"<inline>"};

}  // namespace kelvo::host
