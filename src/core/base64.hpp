#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) of RFC 4648.
//
// The encoder pads with '=' to a multiple of four characters and never breaks lines: the form
// every realtime voice service expects for audio inside JSON.
//
// The decoder is deliberately lenient, because the services' audio arrives as text that may be
// wrapped, concatenated or left unpadded:
// - ASCII white space (space, tab, line feed, form feed, carriage return) is dropped wherever
//   it stands;
// - the rest is read in groups of four, the last one possibly shorter; '=' anywhere in a group
//   is padding (value 0, still a position), and so are the missing positions of a short last
//   group;
// - each group gives its high byte, then its middle byte when it has at most one padding
//   position, then its low byte when it has none.
// So "AAE=", "AAE" and "AA E=" all give 00 01, and two padded encodings written one after the
// other give both byte sequences. Any other character fails the whole text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::base64 {

std::string encode(std::string_view bytes);
// The same characters, written at the end of `out` (grown once to hold them), for a caller
// that builds a larger text around them.
void encode_append(std::string_view bytes, std::string& out);
// How many characters `encode` gives for `bytes` bytes.
std::size_t encoded_size(std::size_t bytes) noexcept;

// The decoded bytes, or nothing when a character outside the alphabet, '=' and white space
// occurs.
std::optional<std::string> decode_lenient(std::string_view text);

}  // namespace kelvo::base64
