#pragma once
// Semantic Versioning 2.0.0 versions: strict parsing, canonical text and a total order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers as written, without the leading '-' / '+'; empty when absent.
  std::string pre;
  std::string build;

  // major.minor.patch, then "-pre" and "+build" when present.
  std::string to_string() const;

  // Exact equality: two versions that differ only in build metadata are different.
  friend bool operator==(const Version&, const Version&) = default;
  // Precedence order (see compare_precedence), then build metadata: none ranks lowest,
  // otherwise identifier lists compare element by element like pre-release identifiers.
  // Numerically equal build identifiers that differ in leading zeros fall back to their
  // text, so the order agrees with ==.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Semantic Versioning precedence, ignoring build metadata: major, minor, patch
// numerically; a version without pre-release ranks above one with; pre-release
// identifiers compare element by element, numeric ones numerically and below alphanumeric
// ones, alphanumeric ones by ASCII order, and a shorter list below a longer one it
// prefixes.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

struct ParseError {
  std::string message;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Raised only by Result<T>::value() on an error, i.e. a caller bug.
[[noreturn]] void throw_exception_from_error(const ParseError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, ParseError>;

// The whole text must be a version: no leading 'v', no surrounding whitespace, no missing
// component, no leading zeros in the numbers or in numeric pre-release identifiers. The
// empty text fails with "empty string, expected a semver version".
Result<Version> parse(std::string_view text);

}  // namespace kelvo::semver
