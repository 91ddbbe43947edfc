// Best-fit placement: who fits, label preference, tight packing and ties.
#include "sandbox_core/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::sandbox {
namespace {

TEST(BestFit, ChoosesAsTheTiesSay) {
  struct Case {
    const char* what;
    SandboxLimits limits;
    std::optional<std::string> label;
    // A node lists its id, labels, free cpus and free memory, in that order.
    std::vector<NodeInfo> nodes;
    // Empty when no node can take the demand.
    std::optional<std::string> chosen;
  };
  // Asks for 2048 of memory and 2 cpus. In the first case c has the most memory but a single cpu
  // and drops out; a would have 6144 left over and b nothing, so b wins.
  const SandboxLimits demand{60, 2048, 2048, 2};
  const std::vector<Case> cases = {
      {"least free memory among those that fit", demand, std::nullopt,
       {{"a", {}, 4, 8192}, {"b", {}, 2, 2048}, {"c", {}, 1, 16384}}, "b"},
      {"equal memory: fewer free cpus", demand, std::nullopt, {{"a", {}, 8, 4096}, {"b", {}, 3, 4096}}, "b"},
      {"complete tie: the first in the list", demand, std::nullopt, {{"a", {}, 3, 4096}, {"b", {}, 3, 4096}}, "a"},
      {"a requested label outweighs a tighter fit", demand, "gpu",
       {{"y", {}, 2, 4096}, {"x", {"ssd", "gpu"}, 16, 65536}}, "x"},
      {"nobody carries the label: ordinary best fit", demand, "gpu", {{"a", {"ssd"}, 4, 8192}, {"b", {}, 2, 4096}}, "b"},
      {"labels compare exactly", demand, "gpu", {{"big", {"GPU"}, 8, 65536}, {"small", {}, 2, 2048}}, "small"},
      {"memory alone is not enough", demand, std::nullopt, {{"a", {}, 1, 65536}}, std::nullopt},
      {"cpus alone are not enough", demand, std::nullopt, {{"a", {}, 64, 2047}}, std::nullopt},
      {"exactly the demand fits", demand, std::nullopt, {{"a", {}, 2, 2048}}, "a"},
      {"no nodes", demand, std::nullopt, {}, std::nullopt},
      {"timeout and disk take no part", SandboxLimits{999999, 512, 999999, 1}, std::nullopt, {{"a", {}, 1, 512}}, "a"},
  };
  BestFitScheduler scheduler;
  for (const auto& c : cases) {
    // Stays empty when the case asks for no label. Otherwise it is a view into the case's own
    // string, which outlives the call.
    std::optional<std::string_view> label;
    if (c.label) label = *c.label;
    // An equal comparison of optionals covers both outcomes: the same node, or none on either
    // side.
    EXPECT_EQ(scheduler.place(c.limits, label, c.nodes), c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::sandbox
