#pragma once
// UTF-8 text helpers shared by every component: character counts, token estimates, full
// Unicode lower-casing, character classes and whitespace handling.
//
// "Character" always means a Unicode scalar value, never a byte. Texts are expected to be
// valid UTF-8; where they are not, each maximal ill-formed subsequence counts as one
// character (U+FFFD), the way a lossy decoder would see it, so nothing here ever fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded character: its code point and how many bytes it took. An ill-formed
// sequence decodes as U+FFFD with `valid` false and `length` covering the maximal
// ill-formed subpart (at least one byte).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character starting at byte `pos` (which must be < text.size()).
Decoded decode_utf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of `cp`; surrogates and values above U+10FFFF are written as
// U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

bool is_valid_utf8(std::string_view text);

// The characters of the text in order.
std::vector<char32_t> code_points(std::string_view text);

std::size_t char_count(std::string_view text);

// The leading part of the text holding at most `max_chars` characters.
std::string_view take_chars(std::string_view text, std::size_t max_chars);

// Characters divided by 4, rounded up; saturates at the u32 maximum for huge texts.
std::uint32_t estimate_tokens(std::string_view text);
// The same estimate from a character count already known.
std::uint32_t tokens_for_chars(std::size_t chars);

// Full Unicode lower-case mapping, locale independent (a character may become several;
// a final capital sigma becomes a final small sigma).
std::string to_lower(std::string_view text);

// Case-insensitive containment: both sides lower-cased with to_lower, then a plain
// substring test. An empty needle is contained in every text.
bool contains_ci(std::string_view haystack, std::string_view needle);
// Same, with a haystack that the caller has already lower-cased.
bool contains_lowered(std::string_view lowered_haystack, std::string_view needle);

// Character classes (Unicode properties as ICU reports them).
bool is_white_space(char32_t cp);      // White_Space
bool is_alphabetic(char32_t cp);       // Alphabetic
bool is_numeric(char32_t cp);          // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);     // Alphabetic or numeric
bool is_control(char32_t cp);          // general category Cc
bool is_grapheme_extend(char32_t cp);  // Grapheme_Extend
// Printable for the debug-quoting rule: everything except separators other than the
// ASCII space (Zs, Zl, Zp), controls (Cc), format characters (Cf), surrogates (Cs),
// private use (Co) and unassigned code points (Cn).
bool is_printable(char32_t cp);

// Trimming and splitting on White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The maximal non-empty runs of non-whitespace characters, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace kelvo::text
