/*
 * Shared plumbing for splitters: running one over many documents, chaining several so that the
 * chunks of one become the input of the next, and naming the chunk documents. Both loops stop at
 * the first error and drop what they had gathered. Chunk creation goes through ChunkWriter,
 * whether the texts arrive as a finished list or one by one.
 */
#include "ingest/splitter.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

namespace kelvo::ingest {

Splitter::~Splitter() = default;

Result<Documents> Splitter::split_all(const Documents& docs) const {
  Documents out;
  for (const Document& d : docs) {
    Result<Documents> part = split(d);
    if (!part) return part.error();
    if (out.empty()) {
      out = std::move(*part);
    } else {
      out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    }
  }
  return out;
}

Task<Result<Documents>> Splitter::split_async(Document doc) const { co_return split(doc); }

Task<Result<Documents>> apply_splitters(std::vector<SplitterPtr> splitters, Documents docs) {
  for (const SplitterPtr& s : splitters) {
    Documents next;
    for (Document& d : docs) {
      Result<Documents> part;
      if (s->waits()) {
        // The document can be moved away because docs is replaced as a whole once this splitter is
        // done.
        auto work = s->split_async(std::move(d));
        part = co_await std::move(work);
      } else {
        part = s->split(d);
      }
      if (!part) co_return part.error();
      next.insert(next.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    }
    docs = std::move(next);
  }
  co_return docs;
}

Documents make_chunks(const Document& parent, const char* marker, std::vector<std::string> texts) {
  Documents out;
  out.reserve(texts.size());
  ChunkWriter writer(parent, marker, out);
  for (std::string& text : texts) writer.next_text() = std::move(text);
  return out;
}

std::string& ChunkWriter::next_text() {
  // The index is the current length of the output list, so numbering starts at 0 only if that list
  // was empty. The returned reference holds until the next append, which may reallocate the list.
  const std::size_t k = out_.size();
  return out_.emplace_back(fmt::format("{}{}{}", parent_.id, marker_, k), std::string(), parent_.metadata, 0.0f).text;
}

Result<void> check_window(const char* who, std::size_t chunk_size, std::size_t overlap) {
  if (chunk_size == 0) return AgentError::internal(fmt::format("{}: chunk_size must be at least 1", who));
  if (overlap >= chunk_size) {
    return AgentError::internal(
        fmt::format("{}: overlap ({}) must be less than chunk_size ({})", who, overlap, chunk_size));
  }
  return {};
}

}  // namespace kelvo::ingest
