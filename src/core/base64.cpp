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
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int filled = 0;   // positions of the current group seen so far
  int padding = 0;  // of which '='
  auto flush = [&] {
    // Missing positions of a short group are padding too.
    const int pads = padding + (4 - filled);
    group <<= 6 * (4 - filled);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (pads <= 1) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pads == 0) out.push_back(static_cast<char>(group & 0xFF));
    group = 0;
    filled = 0;
    padding = 0;
  };
  for (unsigned char c : text) {
    const std::uint8_t v = kTable[c];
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
  return out;
}

}  // namespace kelvo::base64
