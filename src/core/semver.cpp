/*
 * Reads version text into a Version in one left-to-right pass, writes it back as text, and orders
 * versions. The parsing helpers share one cursor, pos_, and on success leave it just past what
 * they accepted, so run() has to call them in the order the parts appear; the first failure ends
 * the parse and comes back as a ParseError. Comparison works on the stored identifier text,
 * splitting it at the dots as it goes.
 */
#include "core/semver.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"

namespace kelvo::semver {

namespace {

// Plain range checks do not depend on the locale and take any char value, negative ones included.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The character at `pos` as it appears in messages: 'v', '\u{301}'.
std::string char_at(std::string_view text, std::size_t pos) {
  // Needs `pos` inside the text, because decode_utf8 reads its first byte unchecked; callers test
  // at_end() first. Decoding here lets a message show a whole multi-byte character instead of its
  // first byte.
  return text::debug_char(text::decode_utf8(text, pos).code_point);
}

ParseError fail(std::string message) { return ParseError{std::move(message)}; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> run() {
    if (text_.empty()) return fail("empty string, expected a semver version");
    Version v;
    auto major = number("major");
    if (!major) return major.error();
    v.major = *major;
    if (auto r = dot("major", "minor"); !r) return r.error();
    auto minor = number("minor");
    if (!minor) return minor.error();
    v.minor = *minor;
    if (auto r = dot("minor", "patch"); !r) return r.error();
    auto patch = number("patch");
    if (!patch) return patch.error();
    v.patch = *patch;

    if (at_end()) return v;
    if (peek() != '-' && peek() != '+')
      return fail(fmt::format("unexpected character {} after patch version number", char_at(text_, pos_)));
    // The identifier lists end only at the end of the text or, for a pre-release, at '+'.
    if (peek() == '-') {
      ++pos_;
      auto pre = identifiers("pre-release identifier", true);
      if (!pre) return pre.error();
      v.pre = std::move(*pre);
    }
    if (!at_end()) {
      ++pos_;  // the '+'
      auto build = identifiers("build metadata", false);
      if (!build) return build.error();
      v.build = std::move(*build);
    }
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Unchecked read: valid only after at_end() has returned false.
  char peek() const { return text_[pos_]; }

  Result<std::uint64_t> number(std::string_view name) {
    if (at_end()) return fail(fmt::format("unexpected end of input while parsing {} version number", name));
    if (!is_digit(peek()))
      return fail(fmt::format("unexpected character {} while parsing {} version number", char_at(text_, pos_), name));
    // A lone zero is a valid number, a zero before another digit is not: "0.1.2" passes, "01.1.2"
    // fails.
    if (peek() == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))
      return fail(fmt::format("invalid leading zero in {} version number", name));
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently. With value
      // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes; digit 6
      // lowers the limit to ...160 and fails.
      if (value > (UINT64_MAX - digit) / 10)
        return fail(fmt::format("value of {} version number exceeds 18446744073709551615", name));
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }

  Result<void> dot(std::string_view done, std::string_view next) {
    if (at_end()) return fail(fmt::format("unexpected end of input while parsing {} version number", next));
    if (peek() != '.')
      return fail(fmt::format("unexpected character {} after {} version number", char_at(text_, pos_), done));
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to the end, or (for a pre-release) up to a '+'.
  Result<std::string> identifiers(std::string_view what, bool pre_release) {
    const std::size_t start = pos_;
    while (true) {
      const std::size_t seg = pos_;
      while (!at_end() && is_ident_char(peek())) ++pos_;
      // No identifier character was consumed. "1.0.0-a..b" and "1.0.0-+x" report an empty segment,
      // but in build metadata a '+' ends nothing, so "1.0.0++x" reports an unexpected character.
      if (pos_ == seg) {
        if (at_end() || peek() == '.' || (pre_release && peek() == '+'))
          return fail(fmt::format("empty identifier segment in {}", what));
        return fail(fmt::format("unexpected character {} in {}", char_at(text_, pos_), what));
      }
      const std::string_view ident = text_.substr(seg, pos_ - seg);
      // Only all-digit pre-release identifiers are held to this: "-01" fails, while "-0", "-0a"
      // and the build metadata "+001" pass.
      if (pre_release && ident.size() > 1 && ident[0] == '0' &&
          ident.find_first_not_of("0123456789") == std::string_view::npos)
        return fail(fmt::format("invalid leading zero in {}", what));
      if (at_end() || (pre_release && peek() == '+')) break;
      if (peek() != '.') return fail(fmt::format("unexpected character {} in {}", char_at(text_, pos_), what));
      // After a dot another identifier must follow, so a trailing dot, as in "1.0.0-a.", fails as
      // an empty segment on the next round.
      ++pos_;
    }
    return Result<std::string>(boost::system::in_place_value, text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Compares digit strings of any length without converting them, so nothing can overflow. Once
// leading zeros are gone the longer one is larger: "007" against "12" becomes "7" against "12",
// which is less. "0" and "00" both strip to nothing and are equal.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  // At equal length, text order is numeric order.
  return a.compare(b) <=> 0;
}

// A hyphen makes an identifier alphanumeric, so "-1" ranks above "2".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numeric(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Element-by-element comparison of two non-empty dot-separated identifier lists.
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
  while (true) {
    const std::size_t da = a.find('.'), db = b.find('.');
    // When no dot is left, find gives npos and substr takes the whole remainder, so the last
    // identifier needs no separate case.
    if (auto c = compare_identifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // At least one side has run out here, so equal positions mean both have. Otherwise the side
      // that ran out is lower: "alpha" before "alpha.1".
      if (da == db) return std::strong_ordering::equal;
      return da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifier_lists(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Pre-release identifiers equal in precedence are equal as text (no leading zeros).
  if (a.build.empty() || b.build.empty()) {
    if (a.build.empty() == b.build.empty()) return std::strong_ordering::equal;
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (auto c = compare_identifier_lists(a.build, b.build); c != 0) return c;
  // Reached by lists such as "01" and "1", which are numerically equal; text order then puts
  // 1.0.0+01 below 1.0.0+1.
  return a.build.compare(b.build) <=> 0;
}

// boost::system::result finds this function by argument-dependent lookup, so it must stay in the
// namespace of ParseError.
void throw_exception_from_error(const ParseError& e, const boost::source_location&) {
  throw std::invalid_argument(e.message);
}

// The Parser only views `text`, but the Version owns its strings, so the result may outlive the
// input.
Result<Version> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace kelvo::semver
