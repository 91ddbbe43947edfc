/*
 * Checks how the in-memory store lists items: one namespace at a time, newest timestamp first,
 * insertion order between equal times, cut to the limit asked for. Each test fills a fresh store
 * through its tasks and compares ids.
 */
#include "memory/in_memory_store.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::memory {
namespace {

using namespace testing;

TEST(InMemoryStore, ListsExactlyTheNamespaceNewestFirstWithStableTies) {
  InMemoryStore s;
  run(s.put(item("a", agent_ns("u"), 5)));
  run(s.put(item("b", agent_ns("u"), 9)));
  run(s.put(item("c", team_ns("u"), 100)));  // same id text, other scope
  run(s.put(item("d", agent_ns("u"), 9)));
  run(s.put(item("e", agent_ns("v"), 50)));
  EXPECT_EQ(ids(*run(s.list(agent_ns("u"), 10))), (std::vector<std::string>{"b", "d", "a"}));
  EXPECT_EQ(ids(*run(s.list(agent_ns("u"), 2))), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(run(s.list(agent_ns("u"), 0))->empty());
  EXPECT_TRUE(run(s.list(agent_ns("nobody"), 10))->empty());
  EXPECT_EQ(ids(*run(s.list(team_ns("u"), 10))), (std::vector<std::string>{"c"}));
}

// An id is not a key here: two puts of one item give two entries, and -5 sorts below 0 as a signed
// time.
TEST(InMemoryStore, KeepsDuplicatesAndNegativeTimes) {
  InMemoryStore s;
  MemoryItem it = item("same", agent_ns("u"), -5, json::Value{{"k", 1}});
  run(s.put(it));
  run(s.put(it));
  run(s.put(item("later", agent_ns("u"), 0)));
  auto listed = *run(s.list(agent_ns("u"), 10));
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"later", "same", "same"}));
  EXPECT_EQ(listed[1].payload, (json::Value{{"k", 1}}));
}

}  // namespace
}  // namespace kelvo::memory
