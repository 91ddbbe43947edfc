/*
 * Checks the two repair wrappers, which run a parser and a repair model in a loop: parse the
 * reply, on failure ask the model for a new text, then parse that. Two fakes take the place of the
 * collaborators, one counting parses, the other answering from a script and recording its calls.
 * The tests share these fakes with the wrapper by pointer, await the wrapper through run, and only
 * then read the recorded counts and hints.
 */
#include "parser/repair.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "parser/output_parsers.hpp"
#include "../support/run_task.hpp"

namespace kelvo::parser {
namespace {

using kelvo::testing::run;

// Counts parses and remembers what the inner parser saw.
class CountingParser final : public ValueParser {
 public:
  // The counters are mutable because the overridden methods that raise them are const.
  mutable std::atomic<int> parses{0};
  mutable std::atomic<int> instructions{0};
  Task<Result<json::Value>> parse(std::string text) const override {
    ++parses;
    co_return JsonParser::read(text);
  }
  std::string format_instructions() const override {
    ++instructions;
    return JsonParser().format_instructions();
  }
};

// Answers from a script, then repeats its last answer; an empty script entry fails.
class ScriptedRepair final : public RepairModel {
 public:
  // The script needs at least one entry, since repair computes an index from its size minus one.
  explicit ScriptedRepair(std::vector<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
  Task<Result<std::string>> repair(std::string original, std::string hint) const override {
    std::optional<std::string> a;
    {
      // One lock covers both the push and the index taken from the new size, so overlapping calls
      // each get the entry for their own place. The scope closes before the coroutine returns.
      std::lock_guard lock(mu_);
      calls.push_back({std::move(original), std::move(hint)});
      // The call is already recorded here, so the first one reads entry 0. With two entries, the
      // second call and all later ones read entry 1.
      a = answers_[std::min(calls.size() - 1, answers_.size() - 1)];
    }
    if (!a) co_return AgentError::inference("repair model down");
    co_return *a;
  }
  struct Call {
    std::string original;
    std::string hint;
  };
  mutable std::vector<Call> calls;

 private:
  std::vector<std::optional<std::string>> answers_;
  mutable std::mutex mu_;
};

// The expected counts hold for both wrappers. Parses are one more than repairs, because each
// repaired text is parsed too; when the model itself fails the two are equal, as in "bad" followed
// by a failure: 2 and 2.
struct Loop {
  std::vector<std::optional<std::string>> answers;
  std::uint32_t limit;
  std::string reply;
  int parses;
  int repairs;
  std::string outcome;  // JSON or the error's display text
};

TEST(RepairLoops, ParseAndRepairCounts) {
  // "oops" and "still bad" both fail on their first character, so the message is the same
  // whichever text failed last.
  const std::string bad = "tool invocation failed: json parse: expected value at line 1 column 1";
  const Loop loops[] = {
      {{"{}"}, 3, "[1]", 1, 0, "[1]"},                       // parses at once: no repair
      {{"{}"}, 3, "oops", 2, 1, "{}"},                       // fixed by the first repair
      {{"still bad"}, 3, "oops", 4, 3, bad},                 // never helps: every repair is read
      {{"still bad"}, 0, "oops", 2, 1, bad},                 // 0 counts as 1
      {{"still bad"}, 1, "oops", 2, 1, bad},
      {{"bad", "worse", "[2]"}, 3, "oops", 4, 3, "[2]"},     // the last paid repair is not wasted
      {{std::nullopt}, 3, "oops", 1, 1, "inference call failed: repair model down"},
      {{"bad", std::nullopt}, 3, "oops", 2, 2, "inference call failed: repair model down"},
  };
  for (const Loop& l : loops) {
    for (bool fixing : {true, false}) {
      // Fresh fakes for each wrapper, so that the counts start from zero.
      auto inner = std::make_shared<CountingParser>();
      auto repair = std::make_shared<ScriptedRepair>(l.answers);
      ValueParserPtr wrapper;
      if (fixing) {
        // The instructions are expected once even in the first row, which needs no repair, so
        // fetching them does not depend on a failed parse.
        wrapper = std::make_shared<OutputFixingParser>(inner, repair, l.limit);
      } else {
        wrapper = std::make_shared<RetryWithErrorParser>(inner, repair, "List three colours", l.limit);
      }
      auto r = run(wrapper->parse(l.reply));
      std::string got = r ? json::dump(*r) : r.error().display();
      EXPECT_EQ(got, l.outcome) << l.reply << " limit " << l.limit << (fixing ? " fixing" : " retry");
      EXPECT_EQ(inner->parses, l.parses) << l.reply << " limit " << l.limit;
      EXPECT_EQ(static_cast<int>(repair->calls.size()), l.repairs) << l.reply << " limit " << l.limit;
      // Only the output-fixing wrapper asks for the instructions, once per parse call.
      EXPECT_EQ(inner->instructions, fixing ? 1 : 0);
    }
  }
}

TEST(RepairLoops, Hints) {
  auto inner = std::make_shared<CountingParser>();
  auto repair = std::make_shared<ScriptedRepair>(std::vector<std::optional<std::string>>{"nope", "{}"});
  OutputFixingParser fixing(inner, repair, 3);
  ASSERT_TRUE(run(fixing.parse("oops")));
  ASSERT_EQ(repair->calls.size(), 2u);
  EXPECT_EQ(repair->calls[0].original, "oops");
  EXPECT_EQ(repair->calls[0].hint,
            "Output below failed format instructions. Re-emit corrected output.\n\nFormat:\nRespond with a single valid "
            "JSON value.\n\nFailed output:\noops");
  // Each hint shows the text that failed last, not the first reply.
  EXPECT_EQ(repair->calls[1].original, "nope");
  EXPECT_NE(repair->calls[1].hint.find("Failed output:\nnope"), std::string::npos);

  auto retry_repair = std::make_shared<ScriptedRepair>(std::vector<std::optional<std::string>>{"[1]"});
  RetryWithErrorParser retry(inner, retry_repair, "List three colours", 3);
  // The value [1] ends in column 3 and the space after it is skipped, so the error points at the
  // "e" in column 5.
  ASSERT_TRUE(run(retry.parse("[1] extra")));
  EXPECT_EQ(retry_repair->calls.at(0).hint,
            "Original prompt:\nList three colours\n\nError on previous output:\ntool invocation failed: json parse: "
            "trailing characters at line 1 column 5\n\nReply again, conforming to the prompt.");
}

TEST(RepairLoops, WrappersNestAndShareInstructions) {
  auto repair = std::make_shared<ScriptedRepair>(std::vector<std::optional<std::string>>{"x"});
  auto list = lift_list(std::make_shared<CommaListParser>());
  auto fixing = std::make_shared<OutputFixingParser>(list, repair, 2);
  RetryWithErrorParser outer(fixing, repair, "p", 2);
  EXPECT_EQ(outer.format_instructions(), "Reply with a comma-separated list of values.");
  // A repair would have answered "x", so this result also shows that the reply was parsed
  // directly.
  EXPECT_EQ(json::dump(run(outer.parse("a,b")).value()), R"(["a","b"])");
}

}  // namespace
}  // namespace kelvo::parser
