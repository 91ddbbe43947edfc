// Organisation dispatch and persona resolution, measured inside one task so that the
// figures are the per-request cost of the routing and forwarding, not of runtime hops.
//
// Team/N:        a round-robin team of N identity agents.
// Capability/N:  a department of N children routed by a route text that matches the last one
//                (the worst case: every label is lower-cased and searched).
// Nested:        org -> department -> team -> agent, with a policy at each level.
// Swarm/N:       a swarm loop of N steps over one identity agent.
// Composite/N:   a composite persona of N static layers with the weighted-average reconciler.
#include <string>

#include <benchmark/benchmark.h>

#include "callable/fn_callable.hpp"
#include "org/swarm.hpp"
#include "org/unit.hpp"
#include "persona/strategies.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;

runtime::Runtime& rt() { return runtime::Runtime::named("kelvo-bench", 2); }

Task<int> call_many(callable::CallablePtr c, json::Value input, std::int64_t n) {
  int ok = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    auto calling = c->call(input, callable::CallContext::defaults());
    auto r = co_await std::move(calling);
    ok += r ? 1 : 0;
  }
  co_return ok;
}

void run_calls(benchmark::State& state, const callable::CallablePtr& c, const json::Value& input) {
  constexpr std::int64_t kBatch = 1000;
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), call_many(c, input, kBatch));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

org::OrgUnit unit(org::UnitKind kind, std::size_t n, const std::string& prefix) {
  org::OrgUnit u;
  u.kind = kind;
  u.id = u.label = prefix;
  for (std::size_t i = 0; i < n; ++i) u.children.push_back({prefix + " child " + std::to_string(i), callable::identity()});
  return u;
}

void Team(benchmark::State& state) {
  run_calls(state, org::build_unit(unit(org::UnitKind::Team, static_cast<std::size_t>(state.range(0)), "team")),
            json::Value::object());
}
BENCHMARK(Team)->Arg(2)->Arg(64)->UseRealTime();

void Capability(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  json::Value input = {{"route", "CHILD " + std::to_string(n - 1)}};
  run_calls(state, org::build_unit(unit(org::UnitKind::Department, n, "Dept")), input);
}
BENCHMARK(Capability)->Arg(2)->Arg(64)->UseRealTime();

void Nested(benchmark::State& state) {
  org::OrgUnit team = unit(org::UnitKind::Team, 4, "team");
  team.policy.max_tokens_per_call = 1000;
  team.granted_toolsets = {"search"};
  org::OrgUnit dept = unit(org::UnitKind::Department, 0, "dept");
  dept.children.push_back({"team", org::build_unit(team)});
  org::OrgUnit top = unit(org::UnitKind::Org, 0, "org");
  top.children.push_back({"dept", org::build_unit(dept)});
  top.granted_toolsets = {"search"};
  run_calls(state, org::build_unit(top), json::Value::object());
}
BENCHMARK(Nested)->UseRealTime();

void Swarm(benchmark::State& state) {
  auto pool = std::make_shared<org::AgentPool>();
  (*pool)["a"] = callable::identity();
  auto swarm = org::swarm_loop("a", pool, static_cast<std::uint32_t>(state.range(0)));
  constexpr std::int64_t kBatch = 100;
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), call_many(swarm, json::Value::object(), kBatch));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(Swarm)->Arg(16)->UseRealTime();

Task<int> resolve_many(persona::PersonaStrategyPtr s, std::int64_t n) {
  int total = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    TokenBudget budget(100000);
    auto resolving = s->resolve(AgentContext{}, budget);
    auto r = co_await std::move(resolving);
    total += r ? static_cast<int>(r->estimated_tokens) : 0;
  }
  co_return total;
}

void Composite(benchmark::State& state) {
  std::vector<persona::PersonaLayer> layers;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    layers.push_back({persona::StaticPersonaStrategy::from_identity("layer " + std::to_string(i)), 1.0f});
  }
  auto composite = std::make_shared<persona::CompositePersonaStrategy>(std::move(layers));
  constexpr std::int64_t kBatch = 1000;
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), resolve_many(composite, kBatch));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(Composite)->Arg(4)->UseRealTime();

}  // namespace
