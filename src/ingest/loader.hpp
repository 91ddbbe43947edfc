#pragma once
// Loaders: files in, documents out. Each load() reads its files again, one after another,
// on the blocking pool, so an event thread never waits on the disk.
//
//   auto loader = std::make_shared<ingest::TextLoader>(std::vector<std::string>{"a.txt"});
//   Result<std::vector<Document>> docs = co_await loader->load();
//
// Every failure is Internal and ends the call with nothing returned:
//   "read {path}: {system error}"   a file cannot be read or is not UTF-8
//   "parse {path}: {reader error}"  a JSON file does not parse, or a CSV quote never closes
//   "{path}: not a JSON array"      a JSON file's top level is something else
//   "text field {name} missing"     no CSV header column is the text field
// The path text in ids, metadata and messages is the path decoded as UTF-8, every invalid
// sequence replaced by U+FFFD.
#include <memory>
#include <string>
#include <vector>

#include "core/document.hpp"
#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::ingest {

class Loader {
 public:
  virtual ~Loader();
  virtual Task<Result<std::vector<Document>>> load() = 0;
};

using LoaderPtr = std::shared_ptr<Loader>;

// One document per file: id and metadata {"path"} from the path, the content unchanged.
class TextLoader : public Loader {
 public:
  explicit TextLoader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Task<Result<std::vector<Document>>> load() override;

 protected:
  std::vector<std::string> paths_;
};

// As TextLoader, with metadata {"kind": "markdown", "path"}.
class MarkdownLoader final : public TextLoader {
 public:
  using TextLoader::TextLoader;
  Task<Result<std::vector<Document>>> load() override;
};

// Each file holds one JSON array; each element becomes a document: an object gives its
// string "id" and "text" (else empty) and a copy of its "metadata" (null when missing);
// any other element an empty document.
class JsonLoader final : public Loader {
 public:
  explicit JsonLoader(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Task<Result<std::vector<Document>>> load() override;

 private:
  std::vector<std::string> paths_;
};

// Comma-separated records with a header record (RFC 4180 quoting: a field in double quotes
// may hold commas, line breaks and doubled quotes). Record r after the header becomes the
// document "{path}#{r}" whose text is the field under the first header column equal to
// `text_field` and whose metadata maps every column name to its field. A record whose field
// count differs from the header's is skipped; its index is still used up.
class CsvLoader final : public Loader {
 public:
  CsvLoader(std::vector<std::string> paths, std::string text_field)
      : paths_(std::move(paths)), text_field_(std::move(text_field)) {}
  Task<Result<std::vector<Document>>> load() override;

 private:
  std::vector<std::string> paths_;
  std::string text_field_;
};

// The pure parts of loading, for callers that already hold the file's bytes (document_parsers.cpp).
Result<std::vector<Document>> parse_json_documents(const std::string& path_text, std::string_view content);
Result<std::vector<Document>> parse_csv_documents(const std::string& path_text, std::string_view content,
                                                  const std::string& text_field);

// The path as text: UTF-8 with every invalid sequence replaced by U+FFFD.
std::string path_text(std::string_view path);

}  // namespace kelvo::ingest
