#pragma once
// The textual forms that reach users: debug-quoted strings, float texts, fixed-precision
// numbers, durations, and integer parsing with its error texts.
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo::text {

// ---------------------------------------------------------------------------------------
// Quoting

// The text in double quotes with `\\`, `\"`, `\t`, `\r`, `\n` and `\0` escapes; characters
// that are not printable (text::is_printable) or that extend a grapheme are written as
// `\u{hex}` (lower-case hex, no leading zeros). Single quotes and printable non-ASCII
// characters stay as they are. Ill-formed UTF-8 bytes are shown as `\u{fffd}`.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// One character in single quotes, with the same escapes except that a single quote is
// escaped and a double quote is not: 'v', '\'', '"', '\u{301}'.
std::string debug_char(char32_t cp);

// ---------------------------------------------------------------------------------------
// Floats

// Display form: the shortest digits that read back to the same value, never an exponent,
// no fraction for integral values. 1.0 -> "1", 0.1 -> "0.1", 1e21 ->
// "1000000000000000000000", -0.0 -> "-0", NaN -> "NaN", infinities "inf" / "-inf".
std::string display_f64(double value);
std::string display_f32(float value);

// Debug form: like the display form but integral values keep ".0", and values whose
// magnitude is below 1e-4 (except zero) or at least 1e16 use an exponent: 1.0 -> "1.0",
// 1e21 -> "1e21", 1.5e-7 -> "1.5e-7", -0.0 -> "-0.0".
std::string debug_f64(double value);
std::string debug_f32(float value);

// Exactly `precision` digits after the point, rounded from the exact binary value (ties to
// even): fixed_f64(0.8, 3) -> "0.800". NaN -> "NaN", infinities "inf" / "-inf". The value
// is rounded as the given type, so fixed_f32 of 0.1f differs from fixed_f64 of 0.1 at
// high precisions.
std::string fixed_f64(double value, int precision);
std::string fixed_f32(float value, int precision);

// The building blocks of every float text of the tree (JSON, record messages, the forms
// above): the shortest round-trip digits of |value| ("0" for zero) and the decimal exponent
// of the first digit, value = d.ddd × 10^exponent.
struct FloatDigits {
  std::string digits;
  int exponent = 0;
};
FloatDigits shortest_digits(double magnitude);
FloatDigits shortest_digits(float magnitude);
// Positional notation of the digits; `force_fraction` appends ".0" to integral values.
void append_positional(std::string& out, const FloatDigits& d, bool force_fraction);
// d[.ddd]e{exponent}, e.g. "1e21", "1.5e-7".
void append_exponential(std::string& out, const FloatDigits& d);

// ---------------------------------------------------------------------------------------
// Durations

// Compact debug form: below 1µs whole nanoseconds ("0ns", "999ns"), below 1ms
// microseconds ("1.5µs"), below 1s milliseconds ("250ms", "1.5ms"), otherwise seconds
// ("1.5s", "2s", "90s"); the fraction carries every non-zero digit (at most 9 in all) and
// no trailing zeros. A negative nanosecond count is shown as "0ns".
std::string duration_debug(std::chrono::nanoseconds duration);
// From whole seconds and a nanosecond part (nanos >= 1e9 carries into the seconds).
std::string duration_debug(std::uint64_t secs, std::uint32_t nanos);

// ---------------------------------------------------------------------------------------
// Integer parsing

enum class IntErrorKind {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

struct ParseIntError {
  IntErrorKind kind = IntErrorKind::Empty;
  std::string_view message() const noexcept;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

// Raised only by result<T, ParseIntError>::value() on an error, i.e. a caller bug.
[[noreturn]] void throw_exception_from_error(const ParseIntError& e, const boost::source_location& loc);

template <class T>
using ParseIntResult = boost::system::result<T, ParseIntError>;

// Decimal text to an integer type: an optional '+' (or '-' for signed types), then one or
// more ASCII digits, nothing else (no whitespace). Digits are read left to right and the
// first fault found decides the error, so "99999999999999999999x" overflows. A '-' on an
// unsigned type, a lone sign, or any other character is an invalid digit.
template <class T>
ParseIntResult<T> parse_int(std::string_view text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (text.empty()) return ParseIntError{IntErrorKind::Empty};
  bool negative = false;
  std::size_t pos = 0;
  if (text[0] == '+') {
    pos = 1;
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    pos = 1;
  }
  if (pos == text.size()) return ParseIntError{IntErrorKind::InvalidDigit};

  T value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return ParseIntError{IntErrorKind::InvalidDigit};
    const int digit = c - '0';
    if (negative) {
      // Accumulate downwards so the minimum of a signed type is reachable.
      // Division truncates toward zero, i.e. rounds the negative bound up, so this is
      // exactly value * 10 - digit >= min.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return ParseIntError{IntErrorKind::NegOverflow};
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return ParseIntError{IntErrorKind::PosOverflow};
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

}  // namespace kelvo::text
