/*
 * Tests two ways of turning stored memories into chunks for a token budget. The recency strategy
 * reads items from a store, drops those outside the agent's context and charges the budget for
 * each chunk. The summarizing strategy wraps another strategy and merges its chunks into one when
 * their estimates add up to more than a ceiling. Small fake stores and a fake inner strategy
 * supply the answers that a well-behaved store would not give, such as foreign items and errors.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "memory/in_memory_store.hpp"
#include "memory/recency_strategy.hpp"
#include "memory/summarizing_strategy.hpp"
#include "support.hpp"

namespace kelvo::memory {
namespace {

using namespace testing;

AgentContext context_of(const char* agent) {
  AgentContext c;
  c.agent_id = AgentId(agent);
  return c;
}

// What one retrieval gave, with the tokens that remained in the budget afterwards.
struct Retrieved {
  std::vector<MemoryChunk> chunks;
  std::uint32_t left;
};

// A failed retrieval is recorded as a test failure and becomes an empty list, so callers can read
// the chunks without checking for an error first.
Retrieved retrieve(strategy::MemoryStrategy& s, const AgentContext& ctx, std::uint32_t budget) {
  TokenBudget b(budget);
  auto r = run(s.retrieve(ctx, b));
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return Retrieved{r ? *r : std::vector<MemoryChunk>{}, b.remaining};
}

std::vector<std::string> sources(const std::vector<MemoryChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.source_id);
  return out;
}

// The times run from 0 to 9 with the ids, so m9 is the newest.
std::shared_ptr<InMemoryStore> store_with_ten_items() {
  auto store = std::make_shared<InMemoryStore>();
  for (int i = 0; i < 10; ++i) store->put_now(item("m" + std::to_string(i), agent_ns("a1"), i));
  return store;
}

TEST(RecencyMemoryStrategy, ChunksWhileTheBudgetLasts) {
  struct Case {
    std::uint32_t budget;
    std::size_t chunks;
    std::uint32_t left;
  };
  // Every chunk costs 32 and at most 8 are recalled. A budget of 100 pays for 3 and leaves 100 -
  // 96 = 4; 31 does not pay for one and stays whole; 1000 stops at the 8 items and leaves 1000 -
  // 256 = 744.
  const Case cases[] = {{100, 3, 4}, {256, 8, 0}, {70, 2, 6}, {31, 0, 31}, {1000, 8, 744}};
  RecencyMemoryStrategy s(store_with_ten_items(), 8, 32);
  for (const Case& c : cases) {
    Retrieved r = retrieve(s, context_of("a1"), c.budget);
    ASSERT_EQ(r.chunks.size(), c.chunks) << "budget " << c.budget;
    EXPECT_EQ(r.left, c.left) << "budget " << c.budget;
    if (!r.chunks.empty()) {
      EXPECT_EQ(r.chunks[0], (MemoryChunk{"m9", "\"x\"", 1.0f, 32}));  // newest first
    }
  }
}

TEST(RecencyMemoryStrategy, PayloadIsCompactSortedJson) {
  auto store = std::make_shared<InMemoryStore>();
  store->put_now(item("t", agent_ns("a1"), 1, json::Value{{"user", "hi"}, {"assistant", "hello there"}}));
  store->put_now(item("s", agent_ns("a1"), 2, "hello"));
  // At a cost of 1 per chunk the budget of 10 covers both items, so only the text differs between
  // the chunks.
  RecencyMemoryStrategy s(store, 8, 1);
  auto r = retrieve(s, context_of("a1"), 10);
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[0].text, "\"hello\"");
  EXPECT_EQ(r.chunks[1].text, R"({"assistant":"hello there","user":"hi"})");
}

TEST(RecencyMemoryStrategy, StoreWritesTheItemUnchanged) {
  auto store = std::make_shared<InMemoryStore>();
  RecencyMemoryStrategy s(store, 8, 32);
  MemoryItem it = item("kept", team_ns("t1"), 42);
  it.tags = {"x"};
  ASSERT_TRUE(run(s.store(it)));
  auto listed = store->list_now(team_ns("t1"), 5);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].tags, std::vector<std::string>{"x"});
  // A team item is not the agent's own memory.
  EXPECT_TRUE(retrieve(s, context_of("t1"), 100).chunks.empty());
}

// A store that answers every list with whatever it holds, as an outside store may.
class Careless final : public MemoryStore {
 public:
  explicit Careless(std::vector<MemoryItem> items) : items_(std::move(items)) {}
  Task<Result<void>> put(MemoryItem) override { co_return Result<void>(); }
  // Both the namespace and the limit are ignored, so the strategy under test has to filter and
  // count for itself.
  Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace, std::uint64_t) override { co_return items_; }

 private:
  std::vector<MemoryItem> items_;
};

TEST(RecencyMemoryStrategy, NeverRecallsAnotherAgentsItemsAndKeepsToTheLimit) {
  auto store = std::make_shared<Careless>(std::vector<MemoryItem>{
      item("other agent", agent_ns("a2"), 9), item("own 1", agent_ns("a1"), 8), item("team", team_ns("t1"), 7),
      item("other team", team_ns("t2"), 7), item("org", org_ns("o1"), 6), item("own 2", agent_ns("a1"), 5),
      item("own 3", agent_ns("a1"), 4)});
  RecencyMemoryStrategy s(store, 3, 1);

  AgentContext plain = context_of("a1");
  // The other agent's item is dropped. This context names no team, so items of both teams pass,
  // and the limit of 3 is reached before the org item comes up.
  EXPECT_EQ(sources(retrieve(s, plain, 100).chunks), (std::vector<std::string>{"own 1", "team", "other team"}));

  AgentContext scoped = context_of("a1");
  scoped.team_id = TeamId("t1");
  scoped.org_id = OrgId("o9");
  // With team t1 and org o9 set, the items of t2 and o1 are dropped. They do not count towards the
  // limit, so "own 2" moves up to third place and "own 3" falls outside.
  EXPECT_EQ(sources(retrieve(s, scoped, 100).chunks), (std::vector<std::string>{"own 1", "team", "own 2"}));
}

TEST(RecencyMemoryStrategy, StoreErrorsPassUnchanged) {
  class Failing final : public MemoryStore {
   public:
    Task<Result<void>> put(MemoryItem) override { co_return AgentError::memory("disk full"); }
    Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace, std::uint64_t) override {
      co_return AgentError::memory("offline");
    }
  };
  RecencyMemoryStrategy s(std::make_shared<Failing>(), 8, 32);
  EXPECT_EQ(run(s.store(item("x", agent_ns("a"), 1))).error().display(), "memory operation failed: disk full");
  TokenBudget b(100);
  EXPECT_EQ(run(s.retrieve(context_of("a"), b)).error().display(), "memory operation failed: offline");
  // The budget is charged for chunks only, so a failed list leaves it as it was.
  EXPECT_EQ(b.remaining, 100u);
}

// A strategy that answers fixed chunks, charging their estimates, or fails.
class Fixed final : public strategy::MemoryStrategy {
 public:
  explicit Fixed(std::vector<MemoryChunk> chunks, bool fail = false) : chunks_(std::move(chunks)), fail_(fail) {}
  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext&, TokenBudget& budget) override {
    ++asked;
    if (fail_) co_return AgentError::memory("retrieve failed");
    // The charge is capped at what is left: remaining is unsigned and would otherwise wrap to a
    // huge budget.
    for (const auto& c : chunks_) budget.remaining -= std::min(budget.remaining, c.estimated_tokens);
    co_return chunks_;
  }
  Task<Result<void>> store(MemoryItem item) override {
    stored.push_back(item.id);
    if (fail_) co_return AgentError::memory("store failed");
    co_return Result<void>();
  }
  int asked = 0;
  std::vector<std::string> stored;

 private:
  std::vector<MemoryChunk> chunks_;
  bool fail_;
};

// The score of 0.5 differs from the 1.0 of a summary, so a chunk passed through cannot be taken
// for a merged one.
MemoryChunk chunk(const char* id, const char* text, std::uint32_t tokens) { return MemoryChunk{id, text, 0.5f, tokens}; }

TEST(SummarizingMemoryStrategy, CollapsesOnlyAboveTheCeiling) {
  auto at_ceiling = std::make_shared<Fixed>(std::vector<MemoryChunk>{chunk("p", "abc", 6), chunk("q", "de", 4)});
  // The estimates 6 + 4 equal the ceiling of 10, and only a larger sum collapses.
  SummarizingMemoryStrategy exact(at_ceiling, 10);
  auto r = retrieve(exact, context_of("a"), 100);
  EXPECT_EQ(sources(r.chunks), (std::vector<std::string>{"p", "q"}));

  SummarizingMemoryStrategy below(at_ceiling, 9);
  r = retrieve(below, context_of("a"), 100);
  ASSERT_EQ(r.chunks.size(), 1u);
  // The texts are joined by a newline in their order, and the summary takes the ceiling, 9, as its
  // estimate instead of the sum of 10.
  EXPECT_EQ(r.chunks[0], (MemoryChunk{"summary", "abc\nde", 1.0f, 9}));
  EXPECT_EQ(r.left, 90u);  // the inner strategy's charge stays, nothing more is taken

  // A sum of 0 is not above a ceiling of 0, so no chunks stay no chunks and no empty summary
  // appears.
  SummarizingMemoryStrategy empty(std::make_shared<Fixed>(std::vector<MemoryChunk>{}), 0);
  EXPECT_TRUE(retrieve(empty, context_of("a"), 100).chunks.empty());
}

TEST(SummarizingMemoryStrategy, CutsByCharactersAndSumsWrapping) {
  // Ten characters of two bytes each, cut to eight characters (not eight bytes).
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "\xc3\xa9";
  auto wide = std::make_shared<Fixed>(std::vector<MemoryChunk>{chunk("p", ten.c_str(), 3)});
  // The estimate of 3 exceeds the ceiling of 2, which allows 2 * 4 = 8 characters.
  SummarizingMemoryStrategy s(wide, 2);
  auto r = retrieve(s, context_of("a"), 100);
  ASSERT_EQ(r.chunks.size(), 1u);
  // Eight characters of two bytes are 16 bytes. A cut at 8 bytes would keep only four of them.
  EXPECT_EQ(r.chunks[0].text, ten.substr(0, 16));
  auto many = std::make_shared<Fixed>(std::vector<MemoryChunk>{chunk("p", "0123456789", 3)});
  // The temporary strategy lives until the end of the whole expression, long enough for the
  // comparison.
  EXPECT_EQ(retrieve(*std::make_shared<SummarizingMemoryStrategy>(many, 2), context_of("a"), 100).chunks[0].text,
            "01234567");
  // 2^32 - 1 + 2 wraps to 1, which fits a ceiling of 5: the chunks pass unchanged.
  auto huge = std::make_shared<Fixed>(std::vector<MemoryChunk>{chunk("p", "a", 0xFFFFFFFFu), chunk("q", "b", 2)});
  SummarizingMemoryStrategy wraps(huge, 5);
  EXPECT_EQ(sources(retrieve(wraps, context_of("a"), 0).chunks), (std::vector<std::string>{"p", "q"}));
}

TEST(SummarizingMemoryStrategy, OverRecencyWithAOneItemStore) {
  auto store = std::make_shared<InMemoryStore>();
  // As JSON this payload has 111 characters, so the cut is sure to show in the text.
  store->put_now(item("only", agent_ns("a1"), 1, json::Value{{"text", std::string(100, 'z')}}));
  auto recency = std::make_shared<RecencyMemoryStrategy>(store, 8, 32);
  SummarizingMemoryStrategy s(recency, 10);
  // The budget pays for exactly one recency chunk of 32, which is above the summary ceiling of 10.
  // The text is then cut to 10 * 4 = 40 characters.
  auto r = retrieve(s, context_of("a1"), 32);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].source_id, "summary");
  EXPECT_EQ(r.chunks[0].estimated_tokens, 10u);
  EXPECT_EQ(r.chunks[0].text.size(), 40u);
  // Storing goes through to the inner strategy and on to its store, which then holds two items.
  ASSERT_TRUE(run(s.store(item("new", agent_ns("a1"), 2))));
  EXPECT_EQ(store->size(), 2u);
}

}  // namespace
}  // namespace kelvo::memory
