/*
 * Exercises the LLM turn caches: exact matching and replacement in the in-memory one, its
 * behaviour under concurrent writers, and the plain put/get interface of the semantic one. The
 * asynchronous calls go through a helper that blocks on a small runtime, while the thread test
 * uses the direct put_now and get_now calls.
 */
#include "cache/llm_cache.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "embed/mock_embedder.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::cache {
namespace {

// A task that ends without a value becomes an exception, which fails the test with the reason
// instead of letting it read a missing result.
template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(runtime::Runtime::named("kelvo-test-cch", 2), std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r.value());
}

CachedTurn turn(std::string text, std::uint32_t out_tokens = 0) {
  CachedTurn t;
  t.text = std::move(text);
  t.usage.output_tokens = out_tokens;
  return t;
}

TEST(InMemoryLlmCache, HitsNeedAllThreeFieldsAndPutsReplace) {
  InMemoryLlmCache c;
  const CacheKey k{"gpt", 1, 2};
  EXPECT_FALSE(*run(c.get(k)));
  ASSERT_TRUE(run(c.put(k, turn("a", 3))));
  EXPECT_EQ(*run(c.get(CacheKey{"gpt", 1, 2})), turn("a", 3));
  // Each key differs from the stored one in a single field. The model is compared exactly, so a
  // capital letter or a trailing space is a miss.
  const CacheKey misses[] = {{"gpt", 1, 3}, {"gpt", 2, 2}, {"Gpt", 1, 2}, {"gpt ", 1, 2}, {"", 1, 2}};
  // The star unwraps the call's result; what is tested is the optional turn inside, so a miss is a
  // success holding nothing.
  for (const CacheKey& m : misses) EXPECT_FALSE(*run(c.get(m))) << m.model << " " << m.messages_hash;
  CachedTurn stop = turn("b");
  stop.finish_reason = FinishReason::Stop;
  ASSERT_TRUE(run(c.put(k, stop)));
  EXPECT_EQ(*run(c.get(k)), stop);
  // A turn without usage or reason has zero counts and none.
  EXPECT_EQ((*run(c.get(k)))->usage, TokenUsage{});
}

TEST(InMemoryLlmCache, ConcurrentPutsOfOneKeyLeaveOneOfTheTurns) {
  InMemoryLlmCache c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        // i % 10 spreads 200 puts over ten keys, so each thread writes each key 20 times in
        // competition with the other three.
        c.put_now(CacheKey{"m", static_cast<std::uint64_t>(i % 10), 0}, turn("t" + std::to_string(t)));
        (void)c.get_now(CacheKey{"m", 3, 0});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::uint64_t i = 0; i < 10; ++i) {
    auto got = c.get_now(CacheKey{"m", i, 0});
    ASSERT_TRUE(got);
    // Every writer stores "t0" to "t3", two characters long; another length would mean a damaged
    // entry.
    EXPECT_EQ(got->text.size(), 2u);
  }
}

// A CacheKey carries no prompt text to embed, so the plain put reports an error, while the plain
// get is an ordinary miss.
TEST(SemanticLlmCache, PutIsRefusedAndGetFindsNothing) {
  auto embedder = embed::MockEmbedder::make(4).value();
  SemanticLlmCache c(embedder, 0.9f);
  auto r = run(c.put(CacheKey{"m", 1, 1}, turn("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: SemanticLlmCache: use put_with_text() so the prompt text can be embedded");
  EXPECT_FALSE(*run(c.get(CacheKey{"m", 1, 1})));
  EXPECT_EQ(c.threshold(), 0.9f);
  EXPECT_EQ(c.embedder(), embedder);
}

}  // namespace
}  // namespace kelvo::cache
