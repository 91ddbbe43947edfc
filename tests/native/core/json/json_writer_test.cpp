/*
 * Checks the text written for JSON values: compact and indented layout, escapes, key order and the
 * spelling of doubles and floats. Layout is compared with fixed strings, while the read-back tests
 * feed the output to the parser and need the same value and kind again, so a change on either side
 * can break them.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kelvo::json {
namespace {

TEST(Writer, CompactSortedAndEscaped) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = "q\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9\xf0\x9f\x98\x80";
  v["B"] = Value::array({nullptr, true, false, -3, 2.5});
  EXPECT_EQ(dump(v),
            "{\"B\":[null,true,false,-3,2.5],"
            "\"a\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\","
            "\"b\":1}");
}

TEST(Writer, NonFiniteDoublesAreNull) {
  Value v = Value::array({std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dump(v), "[null,null,null]");
}

TEST(Writer, Pretty) {
  auto v = parse(R"({"b":{"c":[],"d":{}},"a":[1,{"x":null}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": [],\n"
            "    \"d\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Value(1)), "1");
}

TEST(Writer, OrderedKeepsInsertionOrder) {
  OrderedValue v = OrderedValue::object();
  v["z"] = 1.0;
  v["a"] = OrderedValue::object({{"y", 1}, {"b", 2}});
  EXPECT_EQ(dump(v), R"({"z":1.0,"a":{"y":1,"b":2}})");
  EXPECT_EQ(dump_pretty(v), "{\n  \"z\": 1.0,\n  \"a\": {\n    \"y\": 1,\n    \"b\": 2\n  }\n}");
}

TEST(Writer, DoublesReadBackExactly) {
  // Includes the smallest subnormal and the largest finite double.
  const double samples[] = {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.5e-5,
                            123456789012345680.0, 4.35, 1e-5, 9.999999999999999e15};
  for (double d : samples) {
    auto text = format_double(d);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    // The text needs a fraction or an exponent: 123456789012345680 without its ".0" would be read
    // back as an integer.
    ASSERT_TRUE(back->is_number_float()) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

TEST(Writer, WidenF32UsesTheFloatsShortestText) {
  // A plain cast of 1.1f to double would print as 1.100000023841858.
  EXPECT_EQ(dump(Value(widen_f32(1.1f))), "1.1");
  EXPECT_EQ(dump(Value(widen_f32(0.75f))), "0.75");
  EXPECT_EQ(dump(Value(widen_f32(std::numeric_limits<float>::infinity()))), "null");
}

TEST(Writer, RoundTrip) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\u0000y",{"":null}],"b":true})",
      R"(["\ud83d\ude00","\u2028",18446744073709551615,-9223372036854775808,1e300])",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    auto again = parse(dump(*v));
    ASSERT_TRUE(again);
    // Compares kinds as well as values, so an integer that came back as a double would fail.
    EXPECT_TRUE(strict_equal(*v, *again)) << dump(*v);
    auto pretty = parse(dump_pretty(*v));
    ASSERT_TRUE(pretty);
    EXPECT_TRUE(strict_equal(*v, *pretty));
  }
}

}  // namespace
}  // namespace kelvo::json
