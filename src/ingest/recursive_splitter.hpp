#pragma once
// The main text splitter: cuts at the coarsest separator that makes the pieces small enough,
// merges small neighbours back up to the size limit and repeats the tail of each piece at the
// start of the next.
//
// Lengths are characters (Unicode scalar values). For a text and separator index i:
//   1. a text of at most chunk_size characters is one piece (overlap not applied);
//   2. else cut at every occurrence of separator i, empty pieces kept; no occurrence: go on
//      with separator i + 1; no separator left: cut into runs of chunk_size characters;
//   3. merge the pieces greedily while current + separator + next fits chunk_size (the
//      separator between two emitted pieces is dropped), split each merged piece that is
//      still too long with separator i + 1, and give every piece but the first of this
//      level the last `overlap` characters of the piece before it.
// Chunk ids are "{id}#chunk{k}". The work per byte does not grow with the text: each level
// passes its pieces on as it finds them, carrying only the tail the next piece needs, and
// each chunk is copied out once, while its bytes are still in cache.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ingest/splitter.hpp"

namespace kelvo::ingest {

class RecursiveCharacterSplitter final : public Splitter {
 public:
  // Separators "\n\n", "\n", ". ", " ". Refuses chunk_size 0 and overlap >= chunk_size
  // (check_window, named "recursive_character_splitter").
  static Result<std::shared_ptr<RecursiveCharacterSplitter>> make(std::size_t chunk_size, std::size_t overlap);

  Result<Documents> split(const Document& doc) const override;
  // The pieces of a text, without making documents.
  std::vector<std::string> split_text(std::string_view text) const;

  std::size_t chunk_size() const noexcept { return chunk_size_; }
  std::size_t overlap() const noexcept { return overlap_; }

 private:
  RecursiveCharacterSplitter(std::size_t chunk_size, std::size_t overlap)
      : chunk_size_(chunk_size), overlap_(overlap) {}
  std::size_t chunk_size_;
  std::size_t overlap_;
};

}  // namespace kelvo::ingest
