/*
 * Pins down the exact text produced by the string quoting, floating-point, duration and
 * integer-parsing helpers of kelvo::text. Most tests hold a local table of inputs and expected
 * strings, walk it in a loop and attach the row's value or text to a failure, so one bad row can
 * be found without splitting the table. The floating-point tests separate shortest-digit output,
 * in display and debug forms, from fixed-precision output, which rounds the stored binary value.
 * The integer tests share a row type and a checking helper, templated on the target type because
 * the accepted range depends on it.
 */
#include "core/format.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::text {
namespace {

using namespace std::chrono_literals;

// Inputs use ordinary literals so the escapes become real bytes, while most expected texts are raw
// literals so that a backslash there is one the function must print.
TEST(DebugQuote, EscapesTable) {
  struct Case {
    // A std::string, not a pointer, so that a row can carry an embedded NUL: the "\t\r\0" row
    // passes length 3, since building from the bare literal would stop after two characters.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed", R"("line\nfeed")"},
      {std::string("\t\r\0", 3), R"("\t\r\0")"},
      {"it's", R"("it's")"},                    // single quote stays
      {"\x01", R"("\u{1}")"},                   // no leading zeros
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u00e9\u65e5\U0001D11E", "\"\u00e9\u65e5\U0001D11E\""},  // printable non-ASCII as itself
      {"\u0301x", R"("\u{301}x")"},             // combining mark at the start
      {"e\u0301", R"("e\u{301}")"},             // and anywhere else
      {"\u200b", R"("\u{200b}")"},              // format character
      {"\ufeff", R"("\u{feff}")"},
      {"a\u00a0b", R"("a\u{a0}b")"},            // separators other than the space
      {"\u2028", R"("\u{2028}")"},
      {"\ue000", R"("\u{e000}")"},              // private use
      {"\u0378", R"("\u{378}")"},               // unassigned
      {"a b", R"("a b")"},
      {"\xff", R"("\u{fffd}")"},                // ill-formed byte
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

// The quote that delimits the output is the one escaped: a single quote gains a backslash here and
// a double quote does not, the reverse of debug_quote.
TEST(DebugQuote, CharFormEscapesTheSingleQuoteInstead) {
  EXPECT_EQ(debug_char(U'v'), "'v'");
  EXPECT_EQ(debug_char(U'\''), R"('\'')");
  EXPECT_EQ(debug_char(U'"'), R"('"')");
  EXPECT_EQ(debug_char(U'\n'), R"('\n')");
  EXPECT_EQ(debug_char(U'\u0301'), R"('\u{301}')");
  EXPECT_EQ(debug_char(U'\u00e9'), "'\u00e9'");
}

// One double with both expected texts. A null display means the plain decimal form is too long to
// list, and the loop then checks only the debug form.
struct FloatCase {
  double value;
  const char* display;
  const char* debug;
};

// The rows around 1e-4 and 1e16 fix where the debug form changes notation: 0.0001 and
// 9999999999999998.0 stay plain, while 1e-5 and 1e16 take an exponent. Whole numbers in plain
// debug form gain ".0". Negative zero keeps its sign, but NaN prints without one whatever its sign
// bit.
TEST(FloatText, DoubleDisplayAndDebugForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {1.0, "1", "1.0"},
      {0.1, "0.1", "0.1"},
      {0.5, "0.5", "0.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123.456, "123.456", "123.456"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {1e16, "10000000000000000", "1e16"},
      {1e21, "1000000000000000000000", "1e21"},
      {1.2345e20, "123450000000000000000", "1.2345e20"},
      {5e-324, nullptr, "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {std::nan(""), "NaN", "NaN"},
      {-std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(display_f64(c.value), c.display);
    }
    EXPECT_EQ(debug_f64(c.value), c.debug);
  }
  // The display form never uses an exponent, however far the value is from 1.
  const std::string tiny = display_f64(5e-324);
  // "0." takes two characters, then come 323 zeros and the single digit 5 in the 324th decimal
  // place, 326 in all.
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  // The 17 shortest digits are padded with 292 zeros to the 309 integer digits of this value, so
  // the zeros are filler and not its exact expansion.
  EXPECT_EQ(display_f64(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

// Digits must be chosen against float spacing. Widening 0.1f to double first and then taking the
// shortest digits would print 0.10000000149011612 instead of 0.1.
TEST(FloatText, FloatUsesItsOwnShortestDigits) {
  struct Case {
    float value;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {0.1f, "0.1", "0.1"},
      {1.0f, "1", "1.0"},
      {0.9f, "0.9", "0.9"},
      {0.3f, "0.3", "0.3"},
      {0.85f, "0.85", "0.85"},
      {16777216.0f, "16777216", "16777216.0"},
      {1e10f, "10000000000", "10000000000.0"},
      {1e16f, "10000000000000000", "1e16"},
      {1e-5f, "0.00001", "1e-5"},
      {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
      {1e-45f, nullptr, "1e-45"},
      {-0.0f, "-0", "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(display_f32(c.value), c.display);
    }
    EXPECT_EQ(debug_f32(c.value), c.debug);
  }
}

// Ties are judged on the stored value, not the decimal literal. 0.125 and 0.375 are exact in
// binary, so they go to the even digit, giving 0.12 and 0.38. A negative value that rounds to zero
// keeps its minus sign.
TEST(FloatText, FixedPrecisionRoundsTheExactBinaryValue) {
  struct Case {
    double value;
    int precision;
    const char* out;
  };
  const Case cases[] = {
      {0.8, 3, "0.800"},
      {0.9, 3, "0.900"},
      {0.05, 3, "0.050"},
      {0.5, 3, "0.500"},
      {1.5, 6, "1.500000"},
      {2.5, 0, "2"},      // an exact tie goes to even
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},  // 1.005 is stored slightly below
      {0.0005, 3, "0.001"},  // stored slightly above the tie
      {-0.0, 3, "-0.000"},
      {-0.0001, 3, "-0.000"},
      {1e21, 1, "1000000000000000000000.0"},
      {0.1, 20, "0.10000000000000000555"},
      {std::nan(""), 3, "NaN"},
      {std::numeric_limits<double>::infinity(), 3, "inf"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_f64(c.value, c.precision), c.out) << c.value;

  EXPECT_EQ(fixed_f32(0.8f, 3), "0.800");
  EXPECT_EQ(fixed_f32(0.05f, 3), "0.050");
  // At ten places the double 0.1 would give 0.1000000000, so the trailing 15 shows that the
  // float's own value was used.
  EXPECT_EQ(fixed_f32(0.1f, 10), "0.1000000015");  // rounded as a float, not a double
  // Fixed precision prints the exact integer, unlike the zero-padded 340282350000... that
  // display_f32 gives for the same float.
  EXPECT_EQ(fixed_f32(std::numeric_limits<float>::max(), 0), "340282346638528859811704183484516925440");
  // 309 integer digits, the point and two decimals.
  EXPECT_EQ(fixed_f64(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
}

// The unit is the largest one that leaves at least 1 before the point, and it stops at seconds, so
// 90s is not turned into minutes. Trailing zeros of the fraction are dropped but inner ones stay:
// 1000001ns becomes 1.000001ms. A negative duration prints as 0ns.
TEST(DurationText, CompactDebugForm) {
  struct Case {
    std::chrono::nanoseconds value;
    const char* out;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {250ms, "250ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1250ms, "1.25s"},
      {2s, "2s"},
      {60s, "60s"},
      {90s, "90s"},
      {1s + 1ns, "1.000000001s"},
      {3600s + 100ms, "3600.1s"},
      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.value), c.out) << c.value.count();
}

TEST(DurationText, SecondsAndNanosPair) {
  EXPECT_EQ(duration_debug(0, 0), "0ns");
  EXPECT_EQ(duration_debug(1, 500'000'000), "1.5s");
  EXPECT_EQ(duration_debug(0, 1'500'000'000), "1.5s");  // nanos carry into seconds
  // The nanoseconds are one short of a full second, so nothing carries and the largest second
  // count still fits.
  EXPECT_EQ(duration_debug(std::numeric_limits<std::uint64_t>::max(), 999'999'999),
            "18446744073709551615.999999999s");
}

// One parse_int expectation. Only one of the last two fields is compared per row: value when ok is
// true, kind when it is false.
template <class T>
struct IntCase {
  const char* text;
  bool ok;
  T value;
  IntErrorKind kind;
};

// Callers must name T, because it can't be deduced from nested braces.
template <class T>
void check_int_cases(std::initializer_list<IntCase<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_int<T>(c.text);
    // ASSERT rather than EXPECT, because the lines below read the value or the error according to
    // c.ok and need the result to be in that state. A mismatch leaves this helper and skips its
    // remaining rows, but the calling test goes on.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

// Short names keep the tables readable. In rows that succeed, kEmpty is just a filler for the
// unused kind.
constexpr auto kEmpty = IntErrorKind::Empty;
constexpr auto kDigit = IntErrorKind::InvalidDigit;
constexpr auto kLarge = IntErrorKind::PosOverflow;
constexpr auto kSmall = IntErrorKind::NegOverflow;

// Characters are judged from left to right, so twenty nines overflow before the x is reached. A
// single leading plus is accepted, but a minus is an invalid digit for an unsigned type, even in
// "-0". A lone sign counts as an invalid digit, not as empty input.
TEST(ParseInt, Unsigned64) {
  check_int_cases<std::uint64_t>({
      {"", false, 0, kEmpty},
      {"0", true, 0, kEmpty},
      {"32", true, 32, kEmpty},
      {"+7", true, 7, kEmpty},
      {"007", true, 7, kEmpty},
      {"18446744073709551615", true, 18446744073709551615ULL, kEmpty},
      {"18446744073709551616", false, 0, kLarge},
      {"99999999999999999999x", false, 0, kLarge},  // the overflow comes first
      {"-1", false, 0, kDigit},
      {"-0", false, 0, kDigit},
      {"3x", false, 0, kDigit},
      {"+", false, 0, kDigit},
      {"-", false, 0, kDigit},
      {"++1", false, 0, kDigit},
      {" 1", false, 0, kDigit},
      {"1 ", false, 0, kDigit},
      {"1_000", false, 0, kDigit},
      {"\xd9\xa5", false, 0, kDigit},  // a non-ASCII digit
  });
}

// The negative limit reaches one further than the positive: "-128" fits while "128" overflows, so
// parsing the magnitude as int8_t and negating it afterwards would fail.
TEST(ParseInt, SignedAndNarrowTypes) {
  check_int_cases<std::int8_t>({
      {"-128", true, -128, kEmpty},
      {"127", true, 127, kEmpty},
      {"+127", true, 127, kEmpty},
      {"-129", false, 0, kSmall},
      {"128", false, 0, kLarge},
      {"-1000", false, 0, kSmall},
      {"-", false, 0, kDigit},
      {"+-1", false, 0, kDigit},
      {"--1", false, 0, kDigit},
      {"-x", false, 0, kDigit},
  });
  check_int_cases<std::uint8_t>({{"255", true, 255, kEmpty}, {"256", false, 0, kLarge}});
  check_int_cases<std::uint32_t>({{"4294967295", true, 4294967295U, kEmpty}, {"4294967296", false, 0, kLarge}});
  // The minimum comes from numeric_limits because 9223372036854775808 doesn't fit a signed 64-bit
  // literal, even with a minus in front.
  check_int_cases<std::int64_t>({
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), kEmpty},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max(), kEmpty},
      {"-9223372036854775809", false, 0, kSmall},
      {"9223372036854775808", false, 0, kLarge},
  });
  check_int_cases<std::size_t>({{"+0", true, 0, kEmpty}, {"-5", false, 0, kDigit}});
}

// Each input has to fail, since error() is read without a check first. The last case needs a
// signed type: an unsigned one would report the minus as an invalid digit, while -2147483649 lies
// one below the int32_t minimum.
TEST(ParseInt, ErrorTexts) {
  EXPECT_EQ(parse_int<std::uint64_t>("").error().message(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_int<std::uint64_t>("3x").error().message(), "invalid digit found in string");
  EXPECT_EQ(parse_int<std::uint64_t>("18446744073709551616").error().message(),
            "number too large to fit in target type");
  EXPECT_EQ(parse_int<std::int32_t>("-2147483649").error().message(), "number too small to fit in target type");
}

}  // namespace
}  // namespace kelvo::text
