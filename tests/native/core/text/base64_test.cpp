#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace kelvo::base64 {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {bytes({0}), "AA=="},
      {bytes({0, 1}), "AAE="},
      {bytes({0, 1, 2}), "AAEC"},
      {"ABC", "QUJD"},
      {bytes({0xFB, 0xFF}), "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.out;
  // A long buffer stays on one line.
  const auto long_text = encode(std::string(100, 'x'));
  EXPECT_EQ(long_text.size(), 136u);
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(Base64, LenientDecodingReadsMissingPositionsAsPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::string()},
      {" \t\r\n\f", std::string()},
      {"QUJD", std::string("ABC")},
      {"AAE=", bytes({0, 1})},
      {"AAE", bytes({0, 1})},        // unpadded short group
      {"AA==", bytes({0})},
      {"AA", bytes({0})},
      {"A", bytes({0})},             // one character still yields its high byte
      {"AA==AA==", bytes({0, 0})},   // concatenated padded encodings
      {"AAE=AAEC", bytes({0, 1, 0, 1, 2})},
      {"A A\nE\r\n=", bytes({0, 1})},
      {"=AAA", bytes({0, 0})},       // '=' counts wherever it stands in the group
      {"+/8=", bytes({0xFB, 0xFF})},
      {"AA!=", std::nullopt},
      {"AA-_", std::nullopt},        // the URL-safe alphabet is not accepted
      {"QUJD\v", std::nullopt},      // vertical tab is not white space here
      // Whole groups read four characters at a time, then the rules above from the first
      // group that is not plain alphabet on.
      {"QUJDQUJD\nQUJD", std::string("ABCABCABC")},
      {"QUJDQ UJDQUJD", std::string("ABCABCABC")},
      {"QUJDAA==QUJD", std::string("ABC") + bytes({0}) + "ABC"},
      {"QUJDA=AAQUJD", std::string("ABC") + bytes({0, 0}) + "ABC"},
      {"QUJDQUJ", std::string("ABCAB")},
      {"QUJDQUJDQUJD!", std::nullopt},
      {"QUJD QUJD", std::string("ABCABC")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lenient(c.text), c.out) << '"' << c.text << '"';
  }
}

TEST(Base64, EncodingAppendsToTextAlreadyThere) {
  std::string out = R"({"audio":")";
  encode_append(bytes({0, 1}), out);
  EXPECT_EQ(out, R"({"audio":"AAE=)");
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 767u, 768u}) {
    EXPECT_EQ(encoded_size(n), encode(std::string(n, 'x')).size()) << n;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const auto part = all.substr(0, n);
    EXPECT_EQ(decode_lenient(encode(part)), part);
  }
}

}  // namespace
}  // namespace kelvo::base64
