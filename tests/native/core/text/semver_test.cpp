/*
 * Checks parsing, printing and ordering of semantic versions. Valid texts must survive a round
 * trip through parse and to_string, and invalid ones must give an exact error message. The
 * ordering tests pass lists written in ascending order to a helper that compares each pair both
 * ways. The last test separates the full ordering, which sees build metadata, from precedence,
 * which ignores it.
 */
#include "core/semver.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::semver {
namespace {

// Reports a parse failure without ending the test and returns a default Version, so that callers
// never dereference an empty result.
Version v(const char* text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Version{};
}

TEST(SemverParse, ValidVersionsKeepTheirText) {
  // The list includes the largest 64-bit major number and a numeric pre-release identifier beyond
  // 64 bits, which therefore cannot be held as a plain integer. Leading zeros are accepted in
  // build metadata, as in "+001", but not in numeric pre-release identifiers.
  for (const char* text : {"0.0.0", "1.2.3", "1.2.3-rc.1+build.5", "1.0.0-alpha", "1.0.0+001", "1.0.0-0A.is.legal",
                           "1.0.0-x-y-z.--", "1.0.0-alpha+001", "18446744073709551615.0.0",
                           "1.0.0-99999999999999999999999"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  const Version x = v("1.2.3-rc.1+build.5");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 2u);
  EXPECT_EQ(x.patch, 3u);
  EXPECT_EQ(x.pre, "rc.1");
  EXPECT_EQ(x.build, "build.5");
  EXPECT_EQ(v("1.0.0+b").pre, "");
}

TEST(SemverParse, ErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message names the part being read when parsing stopped: "1" and "1." both end before a
  // minor number. A non-ASCII character must be quoted whole, not as its first byte.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1;2.3", "unexpected character ';' after major version number"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.2.3-\u00e9", "unexpected character '\u00e9' in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a..b", "empty identifier segment in build metadata"},
      {"1.2.3-a+b+c", "unexpected character '+' in build metadata"},
      {"1.2.3+b c", "unexpected character ' ' in build metadata"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    // An error exists just when there is no value, so this check has to be fatal before error() is
    // read.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// Takes texts in ascending order without equals. Comparing all n x n pairs, each with itself too,
// also catches an order that is not symmetric.
void expect_strictly_ascending(const std::vector<const char*>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const auto order = v(texts[i]) <=> v(texts[j]);
      // The indexes give the expected order directly: for i = 0 and j = 2 the result must be less.
      const auto expected = i <=> j;
      EXPECT_EQ(order, expected) << texts[i] << " vs " << texts[j];
      EXPECT_EQ(v(texts[i]) == v(texts[j]), i == j);
    }
  }
}

TEST(SemverOrder, PrecedenceExampleChain) {
  // A longer identifier list ranks above its own prefix, numbers rank below words, beta.2 comes
  // before beta.11 by value, and the release ranks above its pre-releases.
  expect_strictly_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
}

TEST(SemverOrder, NumbersCompareNumerically) {
  expect_strictly_ascending({"0.9.9", "1.2.0", "1.10.0-rc.1", "1.10.0", "2.0.0", "10.0.0"});
  // The third version has an identifier too large for 64 bits, yet it must still compare as a
  // number and stay below the word "a".
  expect_strictly_ascending({"1.0.0-9", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-a"});
}

TEST(SemverOrder, BuildMetadataBreaksTiesLast) {
  // Pre-release is compared before build, so rc.1+zzz stays below 1.0.0. Among builds, none comes
  // first, then numbers by value, then words.
  expect_strictly_ascending({"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.b", "1.0.0+b",
                             "1.0.1"});
  // Numerically equal build identifiers written differently are still different versions.
  EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));
  // Just the inequality is fixed here, not which of the two comes first; it keeps the ordering
  // consistent with operator==.
  EXPECT_NE(v("1.0.0+01") <=> v("1.0.0+1"), std::strong_ordering::equal);
  // Semantic Versioning precedence itself ignores build metadata.
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1"), v("1.0.0")), std::strong_ordering::less);
}

}  // namespace
}  // namespace kelvo::semver
