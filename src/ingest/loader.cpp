/*
 * Reads files one after another on the blocking pool and turns each into documents. The loaders
 * share one loop and differ in the parse function they hand it, which runs in the coroutine once
 * the text is back. That loop and the CSV parser refer to the loader's own members, so a loader
 * must stay alive until its load has finished.
 */
#include "ingest/loader.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/file.hpp"
#include "core/text.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::ingest {

Loader::~Loader() = default;

namespace {

// The whole file, or the system's text for why it could not be read (a path holding a NUL
// byte names no file and is refused before anything is opened).
struct FileBytes {
  std::string bytes;
  std::string error;  // empty on success
};

FileBytes read_file(const std::string& path) {
  FileBytes out;
  auto bytes = file::read_file(path);
  if (bytes) {
    out.bytes = std::move(*bytes);
  } else {
    out.error = bytes.error().message();
  }
  return out;
}

// The file's text, or the "read {}: {}" failure.
Task<Result<std::string>> read_text(const std::string& path, const std::string& shown) {
  // The pool's work gets its own copy of the path and so does not depend on the caller's string.
  std::string p = path;
  auto work = runtime::run_blocking([p = std::move(p)] {
    FileBytes f = read_file(p);
    // Checking here keeps the scan of a large file on the pool as well, and lets bad encoding
    // travel the same way as a read error.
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
    // The file is opened by its raw path; this decoded form serves only ids, metadata and
    // messages, as replaced bytes would no longer name the file.
    const std::string shown = path_text(path);
    auto read = read_text(path, shown);
    Result<std::string> content = co_await std::move(read);
    // Documents from earlier files are dropped with this return.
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
  // The qualified name calls the base version directly; a plain load() would dispatch back here
  // and recurse.
  auto run = TextLoader::load();
  Result<std::vector<Document>> docs = co_await std::move(run);
  if (!docs) co_return docs;
  for (Document& d : *docs) {
    if (d.metadata.is_object()) d.metadata["kind"] = "markdown";
  }
  co_return docs;
}

Task<Result<std::vector<Document>>> JsonLoader::load() {
  auto run = load_each(paths_, [](const std::string& shown, std::string content) {
    return parse_json_documents(shown, content);
  });
  co_return co_await std::move(run);
}

Task<Result<std::vector<Document>>> CsvLoader::load() {
  // Every file is parsed on its own, so each needs its own header and its record numbers restart
  // at 0: a.csv#0, then b.csv#0.
  auto run = load_each(paths_, [this](const std::string& shown, std::string content) {
    return parse_csv_documents(shown, content, text_field_);
  });
  co_return co_await std::move(run);
}

}  // namespace kelvo::ingest
