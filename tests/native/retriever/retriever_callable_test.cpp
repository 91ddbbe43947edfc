/*
 * Checks the adapter that exposes a retriever as a callable taking and returning JSON. A scripted
 * retriever logs the query and trace that reach it, which shows how each input shape is read,
 * while the output is compared as serialized text.
 */
#include "retriever/retriever_callable.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::retriever {
namespace {

using namespace testing;

TEST(RetrieverCallable, ReadsTheQueryAndWritesDocumentsAsJson) {
  auto r = std::make_shared<ScriptedRetriever>(
      Documents{doc("a", 0.5f, "alpha", {{"k", "v"}}), doc("n", std::nanf(""), "nan"), doc("i", INFINITY, "inf")});
  auto c = retriever_callable(r);
  EXPECT_EQ(c->label(), "retriever");

  // The query is the input itself when it is a string, or the string under "query" in an object. A
  // number there, a missing key, null or an array gives an empty query and no error.
  const std::vector<std::pair<json::Value, std::string>> inputs = {
      {"hello", "hello"}, {{{"query", "hello"}}, "hello"}, {{{"query", 7}}, ""}, {json::Value::object(), ""},
      {nullptr, ""},      {json::Value::array({"hello"}), ""},
  };
  callable::CallContext ctx;
  ctx.trace = {"t"};
  for (const auto& [input, query] : inputs) {
    auto out = run(c->call(input, ctx));
    ASSERT_TRUE(out);
    EXPECT_EQ(r->queries().back(), query) << input.dump();
    EXPECT_EQ(r->traces().back(), std::vector<std::string>{"t"});
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(json::dump((*out)[0]),
              R"({"id":"a","metadata":{"k":"v"},"page_content":"alpha","score":0.5,"text":"alpha"})");
    // JSON has no notation for NaN or infinity, so such scores come out as null.
    EXPECT_TRUE((*out)[1]["score"].is_null());
    EXPECT_TRUE((*out)[2]["score"].is_null());
  }

  r->fail_with("nope");
  auto failed = run(c->call("q", ctx));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "internal: nope");
}

}  // namespace
}  // namespace kelvo::retriever
