#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace kelvo::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, kPad for '=', kSpace for ASCII white space, kBad otherwise.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kSpace = 65;
constexpr std::uint8_t kBad = 66;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t[static_cast<unsigned char>('=')] = kPad;
  for (char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<unsigned char>(c)] = kSpace;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::size_t encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

void encode_append(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(bytes.size()));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | std::uint32_t(in[i + 2]);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(bytes, out);
  return out;
}

std::optional<std::string> decode_lenient(std::string_view text) {
  // Every group of four positions gives three bytes at most, and only characters that are
  // not white space take a position.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::uint32_t group = 0;
  int filled = 0;   // positions of the current group seen so far
  int padding = 0;  // of which '='
  auto flush = [&] {
    // Missing positions of a short group are padding too.
    const int pads = padding + (4 - filled);
    group <<= 6 * (4 - filled);
    *o++ = static_cast<char>((group >> 16) & 0xFF);
    if (pads <= 1) *o++ = static_cast<char>((group >> 8) & 0xFF);
    if (pads == 0) *o++ = static_cast<char>(group & 0xFF);
    group = 0;
    filled = 0;
    padding = 0;
  };
  while (p != end) {
    if (filled == 0) {
      // The common case, whole groups of four alphabet characters, in one step each: the
      // values of the alphabet are below 64, every other class is 64 or more.
      while (end - p >= 4) {
        const std::uint8_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        o[0] = static_cast<char>((v >> 16) & 0xFF);
        o[1] = static_cast<char>((v >> 8) & 0xFF);
        o[2] = static_cast<char>(v & 0xFF);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const std::uint8_t v = kTable[*p++];
    if (v == kSpace) continue;
    if (v == kBad) return std::nullopt;
    group <<= 6;
    if (v == kPad) {
      ++padding;
    } else {
      group |= v;
    }
    if (++filled == 4) flush();
  }
  if (filled > 0) flush();
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace kelvo::base64
