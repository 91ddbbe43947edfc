/*
 * Pins the text and ordinals of AgentError, and how a failed Result hands its error back. A table
 * drives the factories and compares kind and display text. Further cases build serialization
 * errors from parse errors, made by hand or by the JSON reader. The last test follows an error
 * from a Result, through the exception thrown by value(), back to an equal AgentError.
 */
#include "core/error.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kelvo {
namespace {

TEST(AgentError, EachKindDisplaysItsPrefixAndPayload) {
  struct Case {
    AgentError error;
    ErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {AgentError::budget("iterations"), ErrorKind::Budget, "budget exceeded: iterations"},
      {AgentError::strategy("s"), ErrorKind::Strategy, "strategy resolution failed: s"},
      {AgentError::tool("unknown tool: search"), ErrorKind::Tool, "tool invocation failed: unknown tool: search"},
      {AgentError::memory("m"), ErrorKind::Memory, "memory operation failed: m"},
      {AgentError::inference("i"), ErrorKind::Inference, "inference call failed: i"},
      {AgentError::policy("p"), ErrorKind::Policy, "policy denied: p"},
      {AgentError::workflow("w"), ErrorKind::Workflow, "workflow error: w"},
      {AgentError::harness("h"), ErrorKind::Harness, "harness error: h"},
      {AgentError::serialization(std::string("bad")), ErrorKind::Serialization, "serialization error: bad"},
      {AgentError::internal(""), ErrorKind::Internal, "internal: "},
  };
  // The payload follows the prefix unchanged, even when empty: internal("") displays as "internal:
  // " with its trailing space.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

// Pinning 0, 8 and 9 catches a kind inserted or removed before Serialization, since that would
// shift the last two.
TEST(AgentError, KindsKeepTheirOrdinals) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Budget), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Serialization), 8);
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 9);
}

TEST(AgentError, SerializationShowsThePositionOnlyWhenThereIsOne) {
  EXPECT_EQ(AgentError::serialization(json::ParseError{"EOF while parsing an object", 1, 1}).display(),
            "serialization error: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(AgentError::serialization(json::ParseError{"key must be a string", 0, 0}).display(),
            "serialization error: key must be a string");
}

TEST(AgentError, SerializationOfAReaderFailureCarriesItsText) {
  const auto parsed = json::parse("{");
  ASSERT_FALSE(parsed.has_value());
  const auto error = AgentError::serialization(parsed.error());
  // The expected text comes from the reader's own to_string(), so its wording may change without
  // breaking this test.
  EXPECT_EQ(error.display(), "serialization error: " + parsed.error().to_string());
  EXPECT_NE(error.display().find(" at line 1 column "), std::string::npos) << error.display();
}

TEST(AgentError, ValueOfAFailedResultThrowsTheError) {
  Result<int> failed = AgentError::policy("nope");
  try {
    (void)failed.value();
    // FAIL() returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL() << "value() did not throw";
  } catch (const BadResultAccess& e) {
    EXPECT_EQ(e.error(), AgentError::policy("nope"));
    EXPECT_STREQ(e.what(), "policy denied: nope");
  }
  Result<void> ok;
  EXPECT_NO_THROW(ok.value());
  Result<int> good = 7;
  EXPECT_EQ(good.value(), 7);
}

}  // namespace
}  // namespace kelvo
