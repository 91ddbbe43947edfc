#pragma once
// Splitters that cut along the text's own structure: words, markdown sections and
// definitions in source code.
//
// Lines are the pieces between line feeds, a carriage return before the line feed dropped;
// a last line without a line feed counts, a trailing line feed makes no empty line.
// Whitespace is Unicode White_Space.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ingest/splitter.hpp"

namespace kelvo::ingest {

// Overlapping windows of words (maximal runs of non-whitespace), joined by single spaces:
// chunk_size words per chunk, each window starting chunk_size - overlap words after the last,
// the last window reaching the end. Ids "{id}#tk{k}".
class TokenSplitter final : public Splitter {
 public:
  // Refuses chunk_size 0 and overlap >= chunk_size (check_window, "token_splitter").
  static Result<std::shared_ptr<TokenSplitter>> make(std::size_t chunk_size, std::size_t overlap);
  Result<Documents> split(const Document& doc) const override;

 private:
  TokenSplitter(std::size_t chunk_size, std::size_t overlap) : chunk_size_(chunk_size), overlap_(overlap) {}
  std::size_t chunk_size_;
  std::size_t overlap_;
};

// One chunk per section. A header line is, after its leading whitespace, 1 to max_level '#'
// characters followed by a space; its title (the rest, trimmed, further '#' included) opens
// a section written "# {title}\n{body}", or just the body when the title is empty. Every other
// line goes into the body followed by a line feed. Ids "{id}#section{k}".
class MarkdownHeaderSplitter final : public Splitter {
 public:
  explicit MarkdownHeaderSplitter(std::uint8_t max_level = 3) : max_level_(max_level) {}
  Result<Documents> split(const Document& doc) const override;

 private:
  std::uint8_t max_level_;
};

enum class CodeLang : std::uint8_t { Rust = 0, Python = 1, Js = 2 };

// A chunk starts at each line that, after its leading whitespace, begins with one of the
// language's definition markers ("def ", "class ", ...); each line is kept unchanged,
// followed by a line feed. Ids "{id}#code{k}".
class CodeSplitter final : public Splitter {
 public:
  explicit CodeSplitter(CodeLang lang) : lang_(lang) {}
  Result<Documents> split(const Document& doc) const override;
  CodeLang lang() const noexcept { return lang_; }

 private:
  CodeLang lang_;
};

// Calls `fn(line)` for every line of `text` as defined above.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::size_t end = last ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (last) break;
    start = nl + 1;
  }
}

}  // namespace kelvo::ingest
