/*
 * Renders strings, characters, floating-point numbers and durations as readable text, and words
 * integer-parsing errors. Quoted text is decoded one character at a time and sent through an
 * escaper that strings and single characters share. Floats are first reduced to their shortest
 * digits and a decimal exponent, then laid out positionally or exponentially; fixed precision
 * skips that step and goes straight to std::to_chars. Durations stay in integer arithmetic, so
 * nothing is rounded.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelvo::text {

// ---------------------------------------------------------------------------------------
// Quoting

namespace {

void append_unicode_escape(std::string& out, char32_t cp) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

// Escapes one character; `in_string` selects which quote is escaped.
void append_escaped(std::string& out, char32_t cp, std::string_view raw, bool in_string) {
  switch (cp) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    // Only the quote that would end the literal is escaped; the other kind stands bare.
    case U'"':
      out += in_string ? "\\\"" : "\"";
      return;
    case U'\'':
      out += in_string ? "'" : "\\'";
      return;
    default: break;
  }
  // Combining marks are escaped even if printable, since they would otherwise merge on screen with
  // the character or quote before them.
  if (is_grapheme_extend(cp) || !is_printable(cp)) {
    append_unicode_escape(out, cp);
  } else {
    out += raw;
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (d.valid) {
      append_escaped(out, d.code_point, text.substr(pos, d.length), true);
    } else {
      // Malformed input is not copied through: the output shows the replacement character's escape
      // instead, so the original bytes cannot be recovered from it.
      append_unicode_escape(out, kReplacementChar);
    }
    // The loop relies on a length of at least one for invalid input too; zero would never end.
    pos += d.length;
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string debug_char(char32_t cp) {
  std::string out = "'";
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    append_unicode_escape(out, cp);
  } else {
    append_escaped(out, cp, encode_utf8(cp), false);
  }
  out.push_back('\'');
  return out;
}

// ---------------------------------------------------------------------------------------
// Floats

namespace {

using Digits = FloatDigits;

// Reads the digits and exponent back out of the shortest scientific form: 1234.5 prints as
// 1.2345e+03 and yields digits 12345 with exponent 3. The magnitude must be finite and
// non-negative: a minus sign would land among the digits, and inf or nan has no exponent to find.
template <class F>
Digits shortest_digits_impl(F magnitude) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  Digits out;
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  const std::string_view exp = sci.substr(e + 1);
  // std::from_chars rejects a leading plus, so the sign is stripped here and a minus applied
  // afterwards.
  const std::string_view exp_digits = exp.substr(exp[0] == '+' || exp[0] == '-' ? 1 : 0);
  std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), out.exponent);
  if (exp[0] == '-') out.exponent = -out.exponent;
  return out;
}

}  // namespace

FloatDigits shortest_digits(double magnitude) { return shortest_digits_impl(magnitude); }
// Kept apart from the double overload because widening changes the shortest digits: 0.1f gives the
// single digit 1, but as a double it needs 0.10000000149011612.
FloatDigits shortest_digits(float magnitude) { return shortest_digits_impl(magnitude); }

// Places the point by exponent + 1. Digits 12345 with exponent 3 give 1234.5, digit 5 with
// exponent -3 gives 0.005, and digits 12 with exponent 3 give 1200, or 1200.0 when a fraction is
// forced.
void append_positional(std::string& out, const Digits& d, bool force_fraction) {
  const int len = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  }
}

// Needs at least one digit. The exponent carries no plus sign or padding: 1e16, 1.5e-7.
void append_exponential(std::string& out, const Digits& d) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out += fmt::format("e{}", d.exponent);
}

namespace {

// Assigns instead of appending, so callers run it before writing a sign. A NaN's sign is dropped.
template <class F>
bool special(std::string& out, F value) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
std::string display_impl(F value) {
  std::string out;
  if (special(out, value)) return out;
  // signbit also catches negative zero, which a comparison with zero would miss; it prints as -0.
  if (std::signbit(value)) out.push_back('-');
  append_positional(out, shortest_digits(std::fabs(value)), false);
  return out;
}

template <class F>
std::string debug_impl(F value) {
  std::string out;
  if (special(out, value)) return out;
  if (std::signbit(value)) out.push_back('-');
  const F magnitude = std::fabs(value);
  const Digits d = shortest_digits(magnitude);
  // Zero is named separately because it lies below the lower bound and would otherwise print as
  // 0e0. The upper bound is exclusive: 1e15 prints as 1000000000000000.0, 1e16 as 1e16.
  if (magnitude == F(0) || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
    append_positional(out, d, true);
  } else {
    append_exponential(out, d);
  }
  return out;
}

template <class F>
std::string fixed_impl(F value, int precision) {
  std::string out;
  if (special(out, value)) return out;
  // Clamped before the cast to an unsigned size, where a negative value would wrap.
  if (precision < 0) precision = 0;
  // Sign, up to 309 integral digits, the point and the requested fraction.
  std::string buf(static_cast<std::size_t>(precision) + 320, '\0');
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, precision);
  if (res.ec != std::errc{}) return fmt::format("{:.{}f}", value, precision);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

}  // namespace

std::string display_f64(double value) { return display_impl(value); }
std::string display_f32(float value) { return display_impl(value); }
std::string debug_f64(double value) { return debug_impl(value); }
std::string debug_f32(float value) { return debug_impl(value); }
std::string fixed_f64(double value, int precision) { return fixed_impl(value, precision); }
std::string fixed_f32(float value, int precision) { return fixed_impl(value, precision); }

// ---------------------------------------------------------------------------------------
// Durations

namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
constexpr std::uint32_t kNanosPerMilli = 1'000'000;
constexpr std::uint32_t kNanosPerMicro = 1'000;

// `integer`, then the significant digits of fraction / (divisor × 10), then the unit.
std::string decimal_with_unit(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                              std::string_view unit) {
  std::string out = fmt::format("{}", integer);
  if (fraction > 0) {
    out.push_back('.');
    // `divisor` is the weight of the next digit, so leading zeros are kept and trailing ones
    // dropped: 50,000,000 with divisor 100,000,000 writes 0, then 5, and stops. The fraction must
    // be below ten times the divisor, or the first character would run past 9.
    while (fraction > 0 && divisor > 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::uint64_t secs, std::uint32_t nanos) {
  // Whole seconds inside `nanos` (at most 4 in 32 bits) move into `secs`, which saturates at its
  // maximum instead of wrapping.
  if (nanos >= kNanosPerSec) {
    const std::uint64_t carry = nanos / kNanosPerSec;
    nanos %= kNanosPerSec;
    secs = secs > std::numeric_limits<std::uint64_t>::max() - carry ? std::numeric_limits<std::uint64_t>::max()
                                                                     : secs + carry;
  }
  // The largest unit with a non-zero whole part wins: 1 s and 50,000,000 ns give 1.05s, while
  // 1,500 ns give 1.5µs.
  if (secs > 0) return decimal_with_unit(secs, nanos, kNanosPerSec / 10, "s");
  if (nanos >= kNanosPerMilli)
    return decimal_with_unit(nanos / kNanosPerMilli, nanos % kNanosPerMilli, kNanosPerMilli / 10, "ms");
  if (nanos >= kNanosPerMicro)
    return decimal_with_unit(nanos / kNanosPerMicro, nanos % kNanosPerMicro, kNanosPerMicro / 10, "\u00b5s");
  return decimal_with_unit(nanos, 0, 1, "ns");
}

std::string duration_debug(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Negative durations print as zero, which also keeps the unsigned cast below from wrapping.
  if (count <= 0) return "0ns";
  const auto total = static_cast<std::uint64_t>(count);
  return duration_debug(total / kNanosPerSec, static_cast<std::uint32_t>(total % kNanosPerSec));
}

// ---------------------------------------------------------------------------------------
// Integer parsing

std::string_view ParseIntError::message() const noexcept {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "invalid digit found in string";
}

// Boost.System calls this hook when value() is asked of a result that holds a ParseIntError, so
// the caller sees std::invalid_argument with the same wording.
void throw_exception_from_error(const ParseIntError& e, const boost::source_location&) {
  throw std::invalid_argument(std::string(e.message()));
}

}  // namespace kelvo::text
