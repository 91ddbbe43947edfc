#include "ingest/recursive_splitter.hpp"

#include <array>
#include <string_view>

namespace kelvo::ingest {
namespace {

constexpr std::array<std::string_view, 4> kSeparators = {"\n\n", "\n", ". ", " "};

// Characters of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t chars_of(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offset where the last `n` characters of `s` begin.
std::size_t tail_start(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = s.size();
  while (n > 0 && pos > 0) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    --n;
  }
  return pos;
}

// The byte offset after the first `n` characters of `s`.
std::size_t head_end(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = 0;
  while (n > 0 && pos < s.size()) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    --n;
  }
  return pos;
}

// A piece: a view of the source text until overlap gives it text of its own.
struct Piece {
  std::string_view view;
  std::string owned;
  bool is_owned = false;
  std::size_t chars = 0;

  std::string_view text() const { return is_owned ? std::string_view(owned) : view; }
};

class Procedure {
 public:
  Procedure(std::size_t chunk_size, std::size_t overlap) : chunk_(chunk_size), overlap_(overlap) {}

  void run(std::string_view text, std::size_t chars, std::size_t sep, std::vector<Piece>& out) const {
    if (chars <= chunk_) {
      out.push_back(Piece{text, {}, false, chars});
      return;
    }
    // Separators that do not occur fall through to the next one at once.
    while (sep < kSeparators.size() && text.find(kSeparators[sep]) == std::string_view::npos) ++sep;
    if (sep == kSeparators.size()) {
      final_cut(text, out);
      return;
    }
    const std::string_view separator = kSeparators[sep];
    const std::size_t sep_chars = chars_of(separator);
    const std::size_t level_begin = out.size();

    // Cut and merge in one pass: the merged piece is always one span of `text`, since the
    // separators between its parts stay inside it.
    std::size_t cur_begin = 0, cur_end = 0, cur_chars = 0;
    auto emit = [&](std::size_t b, std::size_t e, std::size_t c) {
      std::string_view piece = text.substr(b, e - b);
      if (c > chunk_) {
        run(piece, c, sep + 1, out);
      } else {
        out.push_back(Piece{piece, {}, false, c});
      }
    };
    std::size_t start = 0;
    for (;;) {
      const std::size_t found = text.find(separator, start);
      const std::size_t end = found == std::string_view::npos ? text.size() : found;
      const std::size_t c = chars_of(text.substr(start, end - start));
      if (cur_chars == 0) {
        cur_begin = start;
        cur_end = end;
        cur_chars = c;
      } else if (cur_chars + sep_chars + c > chunk_) {
        emit(cur_begin, cur_end, cur_chars);
        cur_begin = start;
        cur_end = end;
        cur_chars = c;
      } else {
        cur_end = end;
        cur_chars += sep_chars + c;
      }
      if (found == std::string_view::npos) break;
      start = found + separator.size();
    }
    if (cur_chars != 0) emit(cur_begin, cur_end, cur_chars);

    if (overlap_ == 0) return;
    // From the back, so that each tail comes from the piece as it was before this level.
    for (std::size_t j = out.size(); j-- > level_begin + 1;) {
      std::string_view prev = out[j - 1].text();
      const std::size_t n = std::min(overlap_, out[j - 1].chars);
      std::string_view tail = prev.substr(tail_start(prev, n));
      std::string joined;
      std::string_view body = out[j].text();
      joined.reserve(tail.size() + body.size());
      joined.append(tail).append(body);
      out[j].owned = std::move(joined);
      out[j].is_owned = true;
      out[j].chars += n;
    }
  }

 private:
  // Consecutive runs of chunk_size characters; never inside a character.
  void final_cut(std::string_view text, std::vector<Piece>& out) const {
    while (!text.empty()) {
      const std::size_t end = head_end(text, chunk_);
      std::string_view piece = text.substr(0, end);
      out.push_back(Piece{piece, {}, false, chars_of(piece)});
      text.remove_prefix(end);
    }
  }

  std::size_t chunk_;
  std::size_t overlap_;
};

}  // namespace

Result<std::shared_ptr<RecursiveCharacterSplitter>> RecursiveCharacterSplitter::make(std::size_t chunk_size,
                                                                                     std::size_t overlap) {
  if (Result<void> ok = check_window("recursive_character_splitter", chunk_size, overlap); !ok) return ok.error();
  return std::shared_ptr<RecursiveCharacterSplitter>(new RecursiveCharacterSplitter(chunk_size, overlap));
}

std::vector<std::string> RecursiveCharacterSplitter::split_text(std::string_view text) const {
  std::vector<Piece> pieces;
  Procedure(chunk_size_, overlap_).run(text, chars_of(text), 0, pieces);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.is_owned) {
      out.push_back(std::move(p.owned));
    } else {
      out.emplace_back(p.view);
    }
  }
  return out;
}

Result<Documents> RecursiveCharacterSplitter::split(const Document& doc) const {
  return make_chunks(doc, "#chunk", split_text(doc.text));
}

}  // namespace kelvo::ingest
