/*
 * Fixes the exact wording of host errors in both their forms: to_string for display, and debug for
 * the variant with its payload. An error comes from a factory function, takes the place of the
 * value in a Result, and is thrown as a HostException when value() is called on that Result. The
 * texts are compared whole, so a change of wording shows here first.
 */
#include <gtest/gtest.h>

#include "host/error.hpp"
#include "host/files.hpp"

namespace kelvo::host {
namespace {

struct DisplayCase {
  HostError error;
  const char* text;
};

TEST(HostError, DisplayTexts) {
  // The rows must stand in the order of HostErrorKind, as the loop below also checks each kind's
  // number. A new kind needs its row at the matching place.
  const DisplayCase cases[] = {
      {HostError::agent_not_found("ada", "/h/agents/ada"), "agent `ada` not found at /h/agents/ada"},
      {HostError::agent_spec("bad"), "agent spec error: bad"},
      {HostError::config("x"), "host config error: x"},
      {HostError::io("/h/f", std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error at /h/f: No such file or directory"},
      {HostError::yaml("<inline>", "oops at line 1 column 2"), "yaml error at <inline>: oops at line 1 column 2"},
      {HostError::json("/c.json", "EOF"), "json error at /c.json: EOF"},
      {HostError::markdown("/s.md", "unterminated"), "invalid markdown at /s.md: unterminated"},
      {HostError::skill("s1", "exists"), "invalid skill `s1`: exists"},
      {HostError::hook("/h.yml", "no name"), "invalid hook at /h.yml: no name"},
      {HostError::message(HostErrorKind::ActorSystem, "m"), "actor system error: m"},
      {HostError::message(HostErrorKind::Scheduler, "m"), "scheduler error: m"},
      {HostError::message(HostErrorKind::Registry, "m"), "registry error: m"},
      {HostError::message(HostErrorKind::Eval, "m"), "eval error: m"},
      {HostError::message(HostErrorKind::Branching, "m"), "branching error: m"},
      {HostError::message(HostErrorKind::Mcp, "m"), "mcp error: m"},
      {HostError::message(HostErrorKind::Gateway, "m"), "gateway error: m"},
      {HostError::message(HostErrorKind::Curator, "m"), "curator error: m"},
      {HostError::message(HostErrorKind::HookDispatch, ""), "hook dispatch error: "},
      {HostError::other("outer", {"inner"}), "other: outer"},
  };
  // Counts up with the rows from 0: AgentNotFound must be 0, Io 3 and Curator 16.
  int kind = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind()), kind++) << c.text;
  }
}

TEST(HostError, PathsThatAreNotUtf8ShowTheReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit that follows, and `b` is
  // one: unsplit, it would be read as a single escape too large for a char. The expected text is
  // split for the same reason.
  auto e = HostError::io(std::filesystem::path("/h/a\xff" "b"), std::string("bad"));
  EXPECT_EQ(e.to_string(), "io error at /h/a\xEF\xBF\xBD" "b: bad");
}

TEST(HostError, DebugFormsNameTheVariantAndPayload) {
  EXPECT_EQ(HostError::agent_not_found("a", "/r").debug(), R"(AgentNotFound("a", "/r"))");
  EXPECT_EQ(HostError::skill("s", "r").debug(), R"(Skill { id: "s", reason: "r" })");
  EXPECT_EQ(HostError::hook("/p", "r").debug(), R"(Hook { path: "/p", reason: "r" })");
  EXPECT_EQ(HostError::config("c").debug(), R"(Config("c"))");
  // The cause shows in this form but not in the display text, where `other` gives the outer
  // message alone.
  EXPECT_EQ(HostError::other("o", {"c1"}).debug(), R"(Other("o", caused by "c1"))");
}

TEST(HostError, MissingFileReadNamesThePathAndTheSystemMessage) {
  auto r = read_text("/nonexistent-kelvo/x.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostErrorKind::Io);
  // The part after the path is the system's own text for a missing file.
  EXPECT_EQ(r.error().to_string(), "io error at /nonexistent-kelvo/x.yaml: No such file or directory");
}

TEST(HostError, ResultValueThrowsWithTheDisplayText) {
  Result<int> r = HostError::config("no");
  try {
    (void)r.value();
    // Reached if value() returned instead of throwing; without it the test would pass with nothing
    // checked.
    FAIL();
  } catch (const HostException& e) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(e.what(), "host config error: no");
  }
}

}  // namespace
}  // namespace kelvo::host
