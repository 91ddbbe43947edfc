/*
 * Checks the typed identifiers: generated values are a type-specific prefix followed by a version
 * 4 UUID, while values built from text are kept as given. is_uuid_v4 checks the UUID shape, and a
 * template applies it to each id type listed with its prefix. The remaining tests cover
 * uniqueness, equality, hashing and the debug text.
 */
#include "core/ids.hpp"

#include <functional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Upper-case digits are rejected on purpose: generated ids must be lower case.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The 36-character 8-4-4-4-12 form with version 4 and the standard variant.
::testing::AssertionResult is_uuid_v4(const std::string& text) {
  if (text.size() != 36) return ::testing::AssertionFailure() << "length " << text.size() << ": " << text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23: 8 + 1 + 4 = 13, and
    // so on.
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !is_lower_hex(text[i])) {
      return ::testing::AssertionFailure() << "bad character at " << i << ": " << text;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // variant bits 10 allow only 8, 9, a or b.
  if (text[14] != '4') return ::testing::AssertionFailure() << "version is not 4: " << text;
  if (std::string("89ab").find(text[19]) == std::string::npos) {
    return ::testing::AssertionFailure() << "variant is not RFC 4122: " << text;
  }
  return ::testing::AssertionSuccess();
}

template <class IdT>
void expect_generates_with_prefix(const std::string& prefix) {
  // Names the id type in failure messages, since all instantiations share the same source lines.
  SCOPED_TRACE(std::string(IdT::type_name()));
  const IdT a = IdT::generate();
  const IdT b = IdT::generate();
  EXPECT_NE(a, b);
  for (const IdT& id : {a, b}) {
    // Must stop here on a mismatch: the substr below throws if the value is shorter than the
    // prefix. The return leaves this helper only, so the other types are still checked.
    ASSERT_EQ(id.value().substr(0, prefix.size()), prefix);
    EXPECT_EQ(id.value().size(), prefix.size() + 36);
    EXPECT_TRUE(is_uuid_v4(id.value().substr(prefix.size())));
  }
}

TEST(Ids, GenerateUsesEachTypesPrefixAndAVersion4Uuid) {
  expect_generates_with_prefix<AgentId>("agent-");
  expect_generates_with_prefix<TeamId>("team-");
  expect_generates_with_prefix<DepartmentId>("dept-");
  expect_generates_with_prefix<OrgId>("org-");
  expect_generates_with_prefix<WorkflowId>("wf-");
  expect_generates_with_prefix<RunId>("run-");
  expect_generates_with_prefix<ToolId>("tool-");
  expect_generates_with_prefix<SkillId>("skill-");
  expect_generates_with_prefix<HarnessId>("harness-");
  expect_generates_with_prefix<PersonaId>("persona-");
  expect_generates_with_prefix<ToolSetId>("toolset-");
}

// "agent-" has 6 characters and the UUID 36.
TEST(Ids, GeneratedAgentIdIs42Characters) { EXPECT_EQ(AgentId::generate().value().size(), 42u); }

TEST(Ids, ManyGeneratedIdsAreDistinct) {
  std::unordered_set<RunId> seen;
  // insert() reports false in .second when an equal id is already present.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(RunId::generate()).second);
}

TEST(Ids, AnyTextIsAcceptedUnchanged) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end after "x".
  for (const std::string value : {std::string(), std::string("abc"), std::string("a\"b\\c\n"), std::string("x\0y", 3)}) {
    EXPECT_EQ(AgentId(value).value(), value);
  }
}

TEST(Ids, EqualityAndHashFollowTheText) {
  EXPECT_EQ(AgentId("a1"), AgentId("a1"));
  EXPECT_NE(AgentId("a1"), AgentId("a2"));
  EXPECT_EQ(std::hash<AgentId>{}(AgentId("a1")), std::hash<std::string>{}("a1"));
  // The type plays no part in the hash, so ids of different types with the same text hash alike.
  EXPECT_EQ(std::hash<AgentId>{}(AgentId("a1")), std::hash<TeamId>{}(TeamId("a1")));
}

TEST(Ids, DebugTextIsTheTypeNameAndTheQuotedValue) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Double quotes, backslashes and newlines are escaped, but a single quote is left as it is.
  const Case cases[] = {
      {AgentId("abc").debug(), R"(AgentId("abc"))"},
      {AgentId("").debug(), R"(AgentId(""))"},
      {ToolSetId("t").debug(), R"(ToolSetId("t"))"},
      {DepartmentId("d").debug(), R"(DepartmentId("d"))"},
      {AgentId("a\"b\\c\nd").debug(), R"(AgentId("a\"b\\c\nd"))"},
      {AgentId("it's").debug(), R"(AgentId("it's"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelvo
