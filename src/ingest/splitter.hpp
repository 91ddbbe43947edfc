#pragma once
// Splitters cut a document into chunk documents.
//
// Every splitter follows the same rules: chunk k (from 0) of a document with id d gets the
// id d + marker + k ("d#chunk0", "d#tk3", ...), a deep copy of the parent's metadata and
// score 0.0; split_all is split over each document, concatenated in order.
//
// A splitter whose work waits on something else (an embedder, a Python object) says so with
// waits(): its synchronous split then blocks the calling thread, and code already running
// on a runtime uses split_async instead, which awaits that work. For every other splitter
// split_async is split, run in place.
//
// split reports a failure as an error, never as an empty list: "no chunks" and "could not
// split" are different answers.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/document.hpp"
#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::ingest {

using Documents = std::vector<Document>;

class Splitter {
 public:
  virtual ~Splitter();

  virtual Result<Documents> split(const Document& doc) const = 0;
  // split over each document in order; the first failure ends it.
  Result<Documents> split_all(const Documents& docs) const;

  virtual Task<Result<Documents>> split_async(Document doc) const;
  virtual bool waits() const noexcept { return false; }
};

using SplitterPtr = std::shared_ptr<const Splitter>;

// For each splitter in order, the list becomes the concatenation of that splitter's split of
// each of its documents. No splitters: the documents unchanged. The first failure ends it.
Task<Result<Documents>> apply_splitters(std::vector<SplitterPtr> splitters, Documents docs);

// Chunk documents of `parent`: "{parent.id}{marker}{k}", the parent's metadata, score 0.
Documents make_chunks(const Document& parent, const char* marker, std::vector<std::string> texts);

// The same, one chunk at a time, for a splitter that writes each text in place as it finds
// it: next_text() appends chunk k and returns its (empty) text to fill.
class ChunkWriter {
 public:
  ChunkWriter(const Document& parent, const char* marker, Documents& out) : parent_(parent), marker_(marker), out_(out) {}
  std::string& next_text();

 private:
  const Document& parent_;
  const char* marker_;
  Documents& out_;
};

// Refuses sizes that cannot make progress or only repeat themselves: Internal
// "{who}: chunk_size must be at least 1" and "{who}: overlap ({o}) must be less than
// chunk_size ({c})".
Result<void> check_window(const char* who, std::size_t chunk_size, std::size_t overlap);

}  // namespace kelvo::ingest
