#include "ingest/recursive_splitter.hpp"

#include <array>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo::ingest {
namespace {

constexpr std::array<std::string_view, 4> kSeparators = {"\n\n", "\n", ". ", " "};

inline bool continues(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t chars_of(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t left = s.size();
  std::size_t continuing = 0;
#if defined(__SSE2__)
  // 16 bytes a step; a byte lane counts continuation bytes up to 255 before it is summed.
  const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cont = _mm_set1_epi8(static_cast<char>(0x80));
  while (left >= 16) {
    const std::size_t steps = left / 16 < 255 ? left / 16 : 255;
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t i = 0; i < steps; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 16));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_and_si128(v, top2), cont));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    continuing += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    p += steps * 16;
    left -= steps * 16;
  }
#endif
  for (std::size_t i = 0; i < left; ++i) continuing += continues(p[i]);
  return s.size() - continuing;
}

// chars_of(s) when that is at most `limit`, otherwise some count above `limit`, reading only
// as far as needed to tell: a long text is not counted whole just to learn that it is long.
std::size_t chars_up_to(std::string_view s, std::size_t limit) noexcept {
  // Counted 4 KB at a time: a long text is read only as far as the 4 KB where the count passes
  // the limit.
  constexpr std::size_t kStep = 4096;
  std::size_t counted = 0;
  while (!s.empty()) {
    const std::size_t n = s.size() < kStep ? s.size() : kStep;
    counted += chars_of(s.substr(0, n));
    if (counted > limit) return counted;
    s.remove_prefix(n);
  }
  return counted;
}

constexpr std::size_t kBlock = 16;

// How many of the kBlock bytes at `p` start a character.
inline std::size_t starts_in_block(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                      _mm_set1_epi8(static_cast<char>(0x80)));
  // A population count without the instruction, which the baseline instruction set lacks.
  unsigned m = static_cast<unsigned>(_mm_movemask_epi8(cont));
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  m = (m + (m >> 8)) & 0x1Fu;
  return kBlock - m;
#else
  std::size_t n = 0;
  for (std::size_t i = 0; i < kBlock; ++i) n += !continues(p[i]);
  return n;
#endif
}

// The byte offset after the first `n` characters of `s`.
std::size_t head_end(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = 0;
  while (n > 0 && pos < s.size()) {
    ++pos;
    while (pos < s.size() && continues(s[pos])) ++pos;
    --n;
  }
  return pos;
}

// A piece on its way out: the tails that levels of the procedure put in front of it, then a
// span of the source text. `chars` counts both: the body's characters plus the count each
// level added, which is what the tail of the next piece is measured against.
struct Piece {
  std::string_view prefix;
  std::string_view body;
  std::size_t chars;
};

// The procedure, streamed. The recursive definition builds a list per level, cuts the text,
// merges, refines each long piece one separator further, and finally gives every entry of
// the level's list but the first the last `overlap` characters of the entry before it (as
// it was before this level's overlap). Entry j's tail depends only on entry j - 1, so each
// level can pass its pieces on as they come: a level keeps the tail of the piece it passed
// last and puts it in front of the next one, and the outermost level's pieces are the
// result. Every piece is then copied out once, right after the scan that found it, while
// its bytes are still in cache; nothing waits for the whole text, so the work per byte does
// not depend on the text's size.
//
// `Out` receives the pieces: next() returns an empty string to write the next one into.
template <class Out>
class Procedure {
 public:
  Procedure(std::size_t chunk_size, std::size_t overlap, Out& out) : chunk_(chunk_size), overlap_(overlap), out_(out) {}

  // `chars` is exact when at most chunk_size, else any count above it. Pieces go to
  // `parent`, the level that asked (-1: the result).
  void run(std::string_view text, std::size_t chars, std::size_t sep, int parent) {
    if (chars <= chunk_) {
      pass(parent, Piece{{}, text, chars});
      return;
    }
    // Separators that do not occur fall through to the next one at once.
    while (sep < kSeparators.size() && text.find(kSeparators[sep]) == std::string_view::npos) ++sep;
    if (sep == kSeparators.size()) {
      final_cut(text, parent);
      return;
    }
    const std::string_view separator = kSeparators[sep];
    const std::size_t sep_chars = chars_of(separator);
    const int level = parent + 1;
    levels_[static_cast<std::size_t>(level)].start();

    // Cut and merge in one pass: the merged piece is always one span of `text`, since the
    // separators between its parts stay inside it.
    std::size_t cur_begin = 0, cur_end = 0, cur_chars = 0;
    auto emit = [&](std::size_t b, std::size_t e, std::size_t c) {
      std::string_view piece = text.substr(b, e - b);
      if (c > chunk_) {
        run(piece, c, sep + 1, level);
      } else {
        pass(level, Piece{{}, piece, c});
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
  }

 private:
  // One level of the recursion that reached the merge: what it remembers of the piece it
  // passed on last. Levels nest at most once per separator.
  struct Level {
    bool first = true;
    std::string tail;         // last min(overlap, chars) characters of that piece
    std::size_t tail_chars = 0;
    std::string prefix;       // the tail in front of the current piece's own prefix

    void start() {
      first = true;
      tail.clear();
      tail_chars = 0;
    }
  };

  // Gives `p` to level `level` and on outwards; past the outermost level it is a result.
  void pass(int level, Piece p) {
    for (; level >= 0 && overlap_ != 0; --level) {
      Level& l = levels_[static_cast<std::size_t>(level)];
      const bool first = l.first;
      const std::size_t added = l.tail_chars;
      l.first = false;
      if (!first) l.prefix.assign(l.tail).append(p.prefix);
      // The next piece's tail comes from this one as it was before this level's overlap.
      remember_tail(l, p);
      if (!first) {
        p.prefix = l.prefix;
        p.chars += added;
      }
    }
    std::string& text = out_.next();
    text.reserve(p.prefix.size() + p.body.size());
    text.append(p.prefix).append(p.body);
  }

  // The last min(overlap, p.chars) characters of p's text (prefix then body): walking back
  // from the end, each step lands on the next byte that starts a character (or on the first
  // byte). Whole blocks of the body are skipped by counting their starts at once.
  void remember_tail(Level& l, const Piece& p) const {
    const std::size_t want = overlap_ < p.chars ? overlap_ : p.chars;
    const std::size_t before = p.prefix.size();
    std::size_t pos = before + p.body.size();
    std::size_t n = want;
    while (n > 0 && pos >= before + kBlock && pos > kBlock) {
      const std::size_t starts = starts_in_block(p.body.data() + (pos - kBlock - before));
      if (starts >= n) break;
      n -= starts;
      pos -= kBlock;
    }
    auto at = [&](std::size_t i) { return i < before ? p.prefix[i] : p.body[i - before]; };
    for (; n > 0 && pos > 0; --n) {
      --pos;
      while (pos > 0 && continues(at(pos))) --pos;
    }
    l.tail.clear();
    if (pos < before) {
      l.tail.append(p.prefix.substr(pos)).append(p.body);
    } else {
      l.tail.append(p.body.substr(pos - before));
    }
    l.tail_chars = want;
  }

  // Consecutive runs of chunk_size characters; never inside a character. No overlap at
  // this step: the pieces go to the level that asked.
  void final_cut(std::string_view text, int parent) {
    while (!text.empty()) {
      const std::size_t end = head_end(text, chunk_);
      std::string_view piece = text.substr(0, end);
      pass(parent, Piece{{}, piece, chars_of(piece)});
      text.remove_prefix(end);
    }
  }

  std::size_t chunk_;
  std::size_t overlap_;
  Out& out_;
  std::array<Level, kSeparators.size()> levels_;
};

}  // namespace

Result<std::shared_ptr<RecursiveCharacterSplitter>> RecursiveCharacterSplitter::make(std::size_t chunk_size,
                                                                                     std::size_t overlap) {
  if (Result<void> ok = check_window("recursive_character_splitter", chunk_size, overlap); !ok) return ok.error();
  return std::shared_ptr<RecursiveCharacterSplitter>(new RecursiveCharacterSplitter(chunk_size, overlap));
}

std::vector<std::string> RecursiveCharacterSplitter::split_text(std::string_view text) const {
  struct Strings {
    std::vector<std::string> list;
    std::string& next() { return list.emplace_back(); }
  } out;
  Procedure<Strings>(chunk_size_, overlap_, out).run(text, chars_up_to(text, chunk_size_), 0, -1);
  return std::move(out.list);
}

Result<Documents> RecursiveCharacterSplitter::split(const Document& doc) const {
  Documents chunks;
  // Merged pieces fill their chunks at least half on most texts: room for that many up
  // front saves moving every document again while the list grows.
  chunks.reserve(doc.text.size() / (chunk_size_ / 2 + 1) + 1);
  struct Chunks {
    ChunkWriter writer;
    std::string& next() { return writer.next_text(); }
  } out{ChunkWriter(doc, "#chunk", chunks)};
  Procedure<Chunks>(chunk_size_, overlap_, out).run(doc.text, chars_up_to(doc.text, chunk_size_), 0, -1);
  return chunks;
}

}  // namespace kelvo::ingest
