/*
 * Splits text by trying a blank line, a line feed, a full stop with a space and a single space in
 * turn, then cutting by character count. split starts run at the first separator; run cuts there,
 * merges neighbouring parts back up to the limit, hands pieces still too long to itself one
 * separator further on, and puts the overlap in front last. A level finishes its whole list before
 * returning it, and the object holds only its two sizes.
 */
#pragma once
// The recursive character splitter written the plain way, one list per level, for the
// differential test: the streamed splitter must give exactly these pieces. Same conventions
// as the splitter: a character is a byte that does not continue a UTF-8 sequence, "empty"
// means no characters, the final cut takes chunk_size characters at a time.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::ingest::testing {

class ReferenceSplitter {
 public:
  ReferenceSplitter(std::size_t chunk, std::size_t overlap) : chunk_(chunk), overlap_(overlap) {}

  std::vector<std::string> split(std::string_view text) const {
    std::vector<std::string> out;
    for (Piece& p : run(text, chars(text), 0)) out.push_back(std::move(p.text));
    return out;
  }

 private:
  struct Piece {
    std::string text;
    std::size_t chars;
  };

  static constexpr std::array<std::string_view, 4> kSeparators = {"\n\n", "\n", ". ", " "};

  static bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
  static std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !continues(c);
    return n;
  }

  // n must equal chars(text). A text within the limit, the empty one included, comes back as one
  // piece.
  std::vector<Piece> run(std::string_view text, std::size_t n, std::size_t sep) const {
    if (n <= chunk_) return {Piece{std::string(text), n}};
    if (sep == kSeparators.size()) return final_cut(text);
    const std::string_view s = kSeparators[sep];
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      const std::size_t found = text.find(s, start);
      parts.push_back(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
      if (found == std::string_view::npos) break;
      start = found + s.size();
    }
    // The separator does not occur, so the same text moves on to the next one and this level adds
    // no overlap of its own.
    if (parts.size() == 1) return run(text, n, sep + 1);

    std::vector<Piece> merged;
    Piece current{"", 0};
    for (std::string_view part : parts) {
      const std::size_t c = chars(part);
      // A current piece without characters is replaced, not extended, so leading empty parts
      // vanish along with their separators.
      if (current.chars == 0) {
        current = Piece{std::string(part), c};
      } else if (current.chars + chars(s) + c > chunk_) {
        merged.push_back(std::move(current));
        current = Piece{std::string(part), c};
      } else {
        current.text.append(s).append(part);
        current.chars += chars(s) + c;
      }
    }
    if (current.chars != 0) merged.push_back(std::move(current));

    std::vector<Piece> list;
    for (Piece& p : merged) {
      if (p.chars > chunk_) {
        for (Piece& q : run(p.text, p.chars, sep + 1)) list.push_back(std::move(q));
      } else {
        list.push_back(std::move(p));
      }
    }
    if (overlap_ == 0) return list;
    std::vector<Piece> result;
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (j == 0) {
        result.push_back(list[0]);
        continue;
      }
      // The overlap is read from list, not result, so it does not pile up within a level. It is
      // added after merging, so a piece of 6 characters with an overlap of 2 ends up with 8, even
      // for a limit of 6.
      const Piece& prev = list[j - 1];
      const std::size_t take = overlap_ < prev.chars ? overlap_ : prev.chars;
      std::size_t pos = prev.text.size();
      for (std::size_t k = 0; k < take && pos > 0; ++k) {
        --pos;
        while (pos > 0 && continues(prev.text[pos])) --pos;
      }
      result.push_back(Piece{prev.text.substr(pos) + list[j].text, list[j].chars + take});
    }
    return result;
  }

  std::vector<Piece> final_cut(std::string_view text) const {
    std::vector<Piece> out;
    while (!text.empty()) {
      std::size_t pos = 0;
      for (std::size_t k = 0; k < chunk_ && pos < text.size(); ++k) {
        // The first byte is taken whatever it is, so a stray continuation byte cannot stall the
        // loop. A chunk_ of 0 would: pos would stay 0 and nothing would be removed.
        ++pos;
        while (pos < text.size() && continues(text[pos])) ++pos;
      }
      out.push_back(Piece{std::string(text.substr(0, pos)), chars(text.substr(0, pos))});
      text.remove_prefix(pos);
    }
    return out;
  }

  std::size_t chunk_, overlap_;
};

}  // namespace kelvo::ingest::testing
