/*
 * Checks the Unicode text helpers: counting and cutting by character, token estimates,
 * lower-casing, character classes, trimming and splitting, and UTF-8 coding. Most tests run a
 * table of inputs and expected results that includes multi-byte and ill-formed text. The classes
 * are also compared with ICU over the first 256 code points. Trimming from the end is compared
 * with a simple forward reader on 20000 generated strings, since both must find the same boundary.
 */
#include "core/text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace kelvo::text {
namespace {

TEST(TextCount, CountsScalarValuesNotBytes) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("\u00e9"), 1u);                 // 2 bytes
  EXPECT_EQ(char_count("\u65e5\u672c"), 2u);           // 3 bytes each
  EXPECT_EQ(char_count("\U0001D11E"), 1u);             // 4 bytes
  // One character each of 1, 2, 3 and 4 bytes: 10 bytes, but a count of 4.
  EXPECT_EQ(char_count("a\u00e9\u65e5\U0001D11E"), 4u);
  // Ill-formed input: each maximal ill-formed subpart counts once.
  EXPECT_EQ(char_count("a\xff" "b"), 3u);
  // These two bytes begin a three-byte character and stop short. Together they are one subpart, so
  // the count is 1, not 2.
  EXPECT_EQ(char_count("\xe2\x82"), 1u);
}

TEST(TextCount, TakeCharsCutsOnCharacterBoundaries) {
  // The limit counts characters, so 2 keeps 6 bytes here; a limit beyond the end returns the whole
  // text.
  EXPECT_EQ(take_chars("\u65e5\u672c\u8a9e", 2), "\u65e5\u672c");
  EXPECT_EQ(take_chars("abc", 10), "abc");
  EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(TextTokens, CharactersDividedByFourRoundedUp) {
  struct Case {
    const char* text;
    std::uint32_t tokens;
  };
  // Five characters give (5 + 3) / 4 = 2 tokens. Counting the 15 bytes of the Japanese text
  // instead would give 4.
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"abcdefgh", 2},
      {"\u65e5\u672c\u8a9e\u65e5\u672c", 2},       // 5 characters, 15 bytes
      {"\U0001D11E\U0001D11E\U0001D11E\U0001D11E", 1},  // 4 characters, 16 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(TextTokens, SaturatesInsteadOfWrapping) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(tokens_for_chars(0), 0u);
  // The product fits because size_t has 64 bits here; with 32 it would wrap. It divides back to
  // exactly kMax, and one character more would round up to kMax + 1, which a 32-bit result would
  // wrap to 0.
  EXPECT_EQ(tokens_for_chars(std::size_t{kMax} * 4), kMax);
  EXPECT_EQ(tokens_for_chars(std::size_t{kMax} * 4 + 1), kMax);
  // Adding 3 before dividing would overflow at this input, so the rounding up must not be done
  // that way.
  EXPECT_EQ(tokens_for_chars(std::numeric_limits<std::size_t>::max()), kMax);
}

TEST(TextLower, FullUnicodeMappingIndependentOfLocale) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Sigma depends on its neighbours: it takes the final form after a cased letter at the end of a
  // word. Together with U+0130, which grows to two characters, this rules out mapping characters
  // one at a time or in place.
  const Case cases[] = {
      {"HELLO World 123", "hello world 123"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},              // final sigma
      {"\u0391\u03a3 \u0392\u03a3", "\u03b1\u03c2 \u03b2\u03c2"},  // final in each word
      {"\u03a3", "\u03c3"},                                       // no cased letter before it
      {"\u0130", "i\u0307"},                                      // one character becomes two
      {"I", "i"},                                                 // no Turkish dotless i
      {"\u1e9e", "\u00df"},
      {"\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
      {"\u01c5", "\u01c6"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextLower, CaseInsensitiveContainment) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool expected;
  };
  // Both sides are lower-cased before the search. Lower-casing keeps the sharp s, so "strasse" is
  // not found in that word, while an empty needle is found even in an empty haystack.
  const Case cases[] = {
      {"Hello World", "WORLD", true},
      {"Hello World", "worlds", false},
      {"\u03a3\u0391\u03a3 ok", "\u03c3\u03b1\u03c2", true},
      {"Stra\u00dfe", "STRASSE", false},  // lower-casing, not case folding
      {"\u0130stanbul", "i\u0307stanbul", true},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_ci(c.haystack, c.needle), c.expected) << c.haystack << " / " << c.needle;
  // The haystack is passed in lower case already, and the needle is still lowered, or "WORLD"
  // would not match.
  EXPECT_TRUE(contains_lowered("hello world", "WORLD"));
}

TEST(TextClasses, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                      U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  // The zero-width space and U+FEFF are invisible but lack the White_Space property, so trimming
  // must leave them in place.
  for (char32_t cp : {U'a', U'\u200b', U'\u180e', U'\0', U'\ufeff'})
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(TextClasses, AlphabeticNumericAndGraphemeExtend) {
  struct Case {
    char32_t cp;
    bool alphabetic, numeric, grapheme_extend, printable;
  };
  // The flags are independent of each other: the Roman numeral U+2160 is both alphabetic and
  // numeric, while a combining accent is printable and extending but neither letter nor number.
  const Case cases[] = {
      {U'a', true, false, false, true},
      {U'Z', true, false, false, true},
      {U'\u00e9', true, false, false, true},
      {U'\u65e5', true, false, false, true},
      {U'\u4e00', true, false, false, true},  // has a numeric value but is a letter (Lo)
      {U'5', false, true, false, true},
      {U'\u0665', false, true, false, true},  // Nd outside ASCII
      {U'\u00bd', false, true, false, true},  // No
      {U'\u00b2', false, true, false, true},  // No
      {U'\u2160', true, true, false, true},   // Nl, also Alphabetic
      {U'_', false, false, false, true},
      {U' ', false, false, false, true},
      {U'\u0301', false, false, true, true},  // printable, yet escaped for extending
      {U'\ufe0f', false, false, true, true},
      {U'\u00a0', false, false, false, false},
      {U'\u007f', false, false, false, false},
      {U'\u200b', false, false, false, false},
      {U'\ue000', false, false, false, false},
      {U'\u0378', false, false, false, false},  // unassigned
      {U'\U0001F600', false, false, false, true},
  };
  for (const auto& c : cases) {
    // The checks below compare bare booleans, so the trace adds the code point to a failure
    // message.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic);
    EXPECT_EQ(is_numeric(c.cp), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.cp), c.alphabetic || c.numeric);
    EXPECT_EQ(is_grapheme_extend(c.cp), c.grapheme_extend);
    EXPECT_EQ(is_printable(c.cp), c.printable);
  }
  EXPECT_TRUE(is_control(U'\x1b'));
  // U+200B is a format character, so it is not a control character even though the table above
  // calls it unprintable.
  EXPECT_FALSE(is_control(U'\u200b'));
}

// The reading of trim_end from the start, character by character, that the one from the end
// must always agree with.
std::string_view trim_end_read_forward(std::string_view text) {
  // Offset just past the last character to keep. For "a b  " it moves to 1, then to 3, and the two
  // trailing spaces leave it there. Text of white space alone leaves it at 0, which gives an empty
  // view.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    pos += d.length;
    // An ill-formed subpart counts as content, so it stops the trimming just as a letter does.
    if (!d.valid || !is_white_space(d.code_point)) end = pos;
  }
  return text.substr(0, end);
}

TEST(TextWhitespace, AsciiWhiteSpaceIsUnicodeWhiteSpace) {
  for (char32_t cp = 0; cp < 0x100; ++cp) {
    EXPECT_EQ(is_white_space(cp), u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0) << static_cast<unsigned>(cp);
  }
}

// Endings where a reading from the end could split characters differently: White_Space of
// two and three bytes, sequences cut short or ill-formed just before White_Space, stray
// continuation bytes, and ASCII between them.
TEST(TextWhitespace, TrimEndFromTheEndFindsWhatAReadingFromTheStartFinds) {
  // Joined pieces can form new characters: "\xe2\x80" followed by "\x80" becomes U+2000, which is
  // white space, while either piece alone is ill-formed. A reader going backwards must not mistake
  // one case for the other.
  const std::vector<std::string> pieces = {" ", "\t", "\n", "a", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x80",
                                           "\x80", "\xbf\xbf", "\xc2", "\xff", "\xed\xa0\x80", "\xf0\x90\x80", "\xe2\x80\x8b",
                                           "\xe6\x97\xa5", "\xe0\x80", "\xc2\xc2\xa0"};
  // The fixed start value makes each run generate the same texts, so a failure can be repeated.
  std::uint32_t state = 12345;
  const auto pick = [&](std::uint32_t n) {
    // Unsigned arithmetic wraps at 2^32 by definition, which this generator relies on. Its low
    // bits repeat in short cycles, so the shift below drops eight of them.
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Gives 0 to 8 pieces, so empty text is covered too.
    const auto n = pick(9);
    for (std::uint32_t k = 0; k < n; ++k) text += pieces[pick(static_cast<std::uint32_t>(pieces.size()))];
    const std::string_view got = trim_end(text);
    const std::string_view want = trim_end_read_forward(text);
    // Size and start together prove that both views cover the same bytes. The text is printed in
    // escaped form because it may not be valid UTF-8.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(text);
    // Trimming must return a view into the input, starting at its first byte even when nothing is
    // left.
    ASSERT_EQ(got.data(), text.data());
  }
}

TEST(TextWhitespace, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b  "), "a b");
  EXPECT_EQ(trim("\u3000x\u00a0"), "x");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_start("\n a \n"), "a \n");
  EXPECT_EQ(trim_end("\n a \n"), "\n a");

  using V = std::vector<std::string_view>;
  // Runs of white space and those at either end produce no empty parts. The parts are views, which
  // stay valid here because string literals live as long as the program.
  EXPECT_EQ(split_whitespace(" a  b\tc\u3000d\u2028"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_whitespace("\u65e5 \u672c"), (V{"\u65e5", "\u672c"}));
  EXPECT_EQ(split_whitespace("x"), (V{"x"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
  EXPECT_TRUE(split_whitespace("").empty());
}

TEST(TextUtf8, EncodeDecodeRoundTripAtEveryLengthBoundary) {
  // The values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000,
  // then the highest code point.
  for (char32_t cp : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    const std::string s = encode_utf8(cp);
    const Decoded d = decode_utf8(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, cp);
    EXPECT_EQ(d.length, s.size());
    EXPECT_TRUE(is_valid_utf8(s));
  }
  EXPECT_EQ(encode_utf8(0xD800), "\ufffd");  // surrogates cannot be encoded
  EXPECT_EQ(encode_utf8(0x110000), "\ufffd");
  EXPECT_EQ(code_points("a\u00e9\U0001D11E"), (std::vector<char32_t>{U'a', U'\u00e9', U'\U0001D11E'}));
}

TEST(TextUtf8, IllFormedSequencesDecodeAsReplacement) {
  struct Case {
    std::string bytes;
    std::size_t length;  // of the maximal ill-formed subpart
  };
  // A subpart ends before the first byte that cannot continue it. After E0 the byte 80 is not
  // allowed, so the length is 1; E2 82 is a proper beginning, so both bytes belong together.
  const Case cases[] = {
      {"\x80", 1},              // lone continuation byte
      {"\xc0\x80", 1},          // overlong lead byte
      {"\xe0\x80\x80", 1},      // overlong three-byte form
      {"\xed\xa0\x80", 1},      // surrogate
      {"\xf4\x90\x80\x80", 1},  // above U+10FFFF
      {"\xf5\x80", 1},
      {"\xe2\x82", 2},          // truncated
      {"\xf0\x9f\x98", 3},      // truncated
      {"\xe2\x82" "a", 2},      // interrupted
  };
  for (const auto& c : cases) {
    const Decoded d = decode_utf8(c.bytes, 0);
    EXPECT_FALSE(d.valid);
    // Well-formed text can contain U+FFFD itself, so it is the valid flag, not the code point,
    // that tells an error apart.
    EXPECT_EQ(d.code_point, kReplacementChar);
    EXPECT_EQ(d.length, c.length);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
  }
}

}  // namespace
}  // namespace kelvo::text
