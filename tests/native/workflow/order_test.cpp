/*
 * Pins down the order in which a workflow's steps are taken: a step is ready once its incoming
 * edges are released, and the greatest ready id goes first. A table covers edge cases by hand,
 * then random acyclic graphs are compared with a plain reference implementation of the same rule.
 * Two short tests at the end cover replacing a step and turning step kinds into names and back.
 */
#include <algorithm>
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::workflow {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;

// Steps go in before edges, but an edge may still name an id that is no step. The entry id is no
// step in these cases, so the expected orders cannot depend on it.
Workflow make(const std::vector<std::string>& steps, const Edges& edges) {
  Workflow wf("entry");
  for (const auto& id : steps) wf.add_step(id, Loop{});
  for (const auto& [from, to] : edges) wf.add_edge(from, to);
  return wf;
}

// Puts the error text in place of the order, so that one expected string per case covers success
// and failure; an empty order gives an empty string.
std::string joined(const Result<std::vector<std::string>>& order) {
  if (!order) return order.error().display();
  std::string out;
  for (const auto& id : *order) out += (out.empty() ? "" : ",") + id;
  return out;
}

TEST(TopologicalOrder, TakesTheGreatestReadyIdFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    Edges edges;
    std::string expected;
  };
  const Case cases[] = {
      {"no steps, whatever the edges", {}, {{"a", "b"}, {"b", "a"}}, ""},
      {"unconnected steps", {"a", "b", "c"}, {}, "c,b,a"},
      {"x y z", {"x", "y", "z"}, {}, "z,y,x"},
      {"diamond", {"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, "a,c,b,d"},
      {"fan out of a", {"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}, "a,c,b"},
      {"edge to an unknown id is ignored", {"a", "b"}, {{"a", "ghost"}, {"a", "b"}}, "a,b"},
      {"edge from an unknown id is never released", {"a", "b"}, {{"ghost", "b"}}, "workflow error: dag has a cycle"},
      {"self edge", {"a"}, {{"a", "a"}}, "workflow error: dag has a cycle"},
      {"two-step cycle behind a root", {"r", "a", "b"}, {{"r", "a"}, {"a", "b"}, {"b", "a"}},
       "workflow error: dag has a cycle"},
      {"duplicate edge counts and releases twice", {"a", "b"}, {{"a", "b"}, {"a", "b"}}, "a,b"},
      {"upper case sorts before lower case", {"B", "a"}, {}, "a,B"},
      {"bytes compare unsigned", {"\xc3\xa9", "z"}, {}, "\xc3\xa9,z"},
      {"chain against the tie-break", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, "a,b,c"},
      {"a released step beats an older ready one", {"c", "d", "z"}, {{"d", "z"}}, "d,z,c"},
  };
  // In the diamond, a releases b and c, c goes first as the greater, and d waits because its count
  // only falls from 2 to 1; b then releases it, giving a,c,b,d.
  for (const auto& c : cases) {
    EXPECT_EQ(joined(make(c.steps, c.edges).topological_order()), c.expected) << c.name;
  }
}

// The ordering rule as literally stated: a ready list re-sorted after every release, the
// last (greatest) element taken next.
std::vector<std::string> reference_order(const Workflow& wf) {
  // Each step gets an entry even without incoming edges, so count() tells steps from unknown ids.
  // The source of an edge is not checked: an edge from an unknown id raises the count and nothing
  // lowers it again.
  std::unordered_map<std::string, int> in;
  for (const auto& [id, s] : wf.steps()) in[id] = 0;
  for (const auto& [from, targets] : wf.edges())
    for (const auto& to : targets)
      if (in.count(to)) ++in[to];
  std::vector<std::string> ready;
  for (const auto& [id, n] : in)
    if (n == 0) ready.push_back(id);
  std::sort(ready.begin(), ready.end());
  std::vector<std::string> order;
  while (!ready.empty()) {
    std::string id = ready.back();
    ready.pop_back();
    order.push_back(id);
    auto out = wf.edges().find(id);
    if (out != wf.edges().end())
      for (const auto& to : out->second)
        if (in.count(to) && --in[to] == 0) ready.push_back(to);
    if (ready.size() >= 2) std::sort(ready.begin(), ready.end());
  }
  return order;
}

TEST(TopologicalOrder, MatchesTheResortingRuleOnRandomDags) {
  std::mt19937 rng(19);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 30);
    std::vector<std::string> ids;
    // Numbers can repeat, so n is only an upper bound; sorting brings equal ids together for
    // unique to drop.
    for (int i = 0; i < n; ++i) ids.push_back("s" + std::to_string(rng() % 1000));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Edges only from a lower to a higher position of a random permutation: acyclic.
    std::vector<std::string> perm = ids;
    // The shuffle frees the edge direction from the order of the ids, so that edges and the
    // greatest-first rule often pull against each other.
    std::shuffle(perm.begin(), perm.end(), rng);
    Edges edges;
    for (std::size_t i = 0; i < perm.size(); ++i)
      for (std::size_t j = i + 1; j < perm.size(); ++j)
        if (rng() % 4 == 0) edges.emplace_back(perm[i], perm[j]);
    Workflow wf = make(ids, edges);
    auto order = wf.topological_order();
    ASSERT_TRUE(order) << order.error().display();
    EXPECT_EQ(*order, reference_order(wf)) << "round " << round;
  }
}

TEST(Workflow, AddingAStepTwiceKeepsTheSecond) {
  Workflow wf("a");
  wf.add_step("a", Loop{});
  wf.add_step("a", Human{});
  ASSERT_EQ(wf.steps().size(), 1u);
  // The kind shows which of the two definitions survived, since the step count alone would be 1
  // either way.
  EXPECT_EQ(kind_of(*wf.find("a")), StepKind::Human);
  EXPECT_EQ(wf.entry(), "a");
}

TEST(StepKinds, NamesRoundTripAndCompareExactly) {
  for (StepKind k : {StepKind::Invoke, StepKind::Branch, StepKind::Parallel, StepKind::Loop, StepKind::Map,
                     StepKind::Human}) {
    EXPECT_EQ(parse_step_kind(step_kind_name(k)), k);
  }
  EXPECT_EQ(step_kind_name(StepKind::Loop), "loop");
  EXPECT_FALSE(parse_step_kind("loop_"));
  EXPECT_FALSE(parse_step_kind("Invoke"));
  EXPECT_FALSE(parse_step_kind(""));
}

}  // namespace
}  // namespace kelvo::workflow
