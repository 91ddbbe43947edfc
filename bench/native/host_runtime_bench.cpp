// Costs of the running host: gateway round trips (route, find the running agent, ask its actor
// for the preview) with 10 and 100 agents, one caller and eight at once; and the latency from
// spawning an agent (loading its folder) to its first reply.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host/config.hpp"
#include "host/gateway.hpp"
#include "host/host_runtime.hpp"
#include "host/routing.hpp"
#include "runtime/block_on.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::Task;
using namespace kelvo::host;
using namespace kelvo::runtime;

Runtime& bench_runtime() { return Runtime::named("kelvo-host-bench", 3); }

// A host root with `n` agents named a0, a1, ... each with a persona, two rules and a skill.
class BenchRoot {
 public:
  explicit BenchRoot(int n) {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-host-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (int i = 0; i < n; ++i) {
      fs::path dir = root_ / "agents" / fmt::format("a{}", i);
      write(dir / "agent.yaml", "model: m1\n");
      write(dir / "SOUL.md", "---\nidentity: Ada\nstyle:\n  tone: warm\n---\nA calm voice.\n");
      write(dir / "RULES.md", "- be kind\n- be brief\n");
      write(dir / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nDo s.\n");
    }
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path root_;
};

std::shared_ptr<HostRuntime> start(const BenchRoot& root) {
  return HostRuntime::start(HostConfig::load(root.root()).value(), bench_runtime().executor());
}

// A gateway whose channel c<i> is pinned to agent a<i>, every agent already running.
Gateway warm_gateway(const std::shared_ptr<HostRuntime>& host, int agents) {
  AgentRouter router(std::nullopt);
  for (int i = 0; i < agents; ++i) router.pin_channel(fmt::format("c{}", i), fmt::format("a{}", i));
  Gateway gw(host, router);
  for (int i = 0; i < agents; ++i) (void)block_on(bench_runtime(), host->spawn_agent(fmt::format("a{}", i)));
  return gw;
}

constexpr int kBatch = 100;

Task<std::size_t> handle_batch(Gateway gw, int agents, int offset) {
  std::size_t ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto reply = co_await gw.handle(fmt::format("c{}", (i + offset) % agents), "p", "hi");
    ok += reply.has_value();
  }
  co_return ok;
}

// One caller: kBatch sequential round trips per iteration, cycling over the agents.
void BM_GatewayHandle(benchmark::State& state) {
  int agents = static_cast<int>(state.range(0));
  BenchRoot root(agents);
  auto host = start(root);
  Gateway gw = warm_gateway(host, agents);
  std::size_t ok = 0;
  for (auto _ : state) ok += block_on(bench_runtime(), handle_batch(gw, agents, 0)).value();
  if (ok != static_cast<std::size_t>(state.iterations()) * kBatch) state.SkipWithError("a round trip failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)block_on(bench_runtime(), host->shutdown());
}
BENCHMARK(BM_GatewayHandle)->ArgName("agents")->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Eight callers at once, each doing kBatch sequential round trips.
void BM_GatewayHandleConcurrent(benchmark::State& state) {
  int agents = static_cast<int>(state.range(0));
  constexpr int kCallers = 8;
  BenchRoot root(agents);
  auto host = start(root);
  Gateway gw = warm_gateway(host, agents);
  std::size_t ok = 0;
  for (auto _ : state) {
    std::vector<JoinHandle<std::size_t>> joins;
    for (int c = 0; c < kCallers; ++c) joins.push_back(spawn(bench_runtime(), handle_batch(gw, agents, c * 7)));
    for (auto& j : joins) ok += j.join_blocking().value();
  }
  if (ok != static_cast<std::size_t>(state.iterations()) * kBatch * kCallers) state.SkipWithError("a round trip failed");
  state.SetItemsProcessed(state.iterations() * kBatch * kCallers);
  (void)block_on(bench_runtime(), host->shutdown());
}
BENCHMARK(BM_GatewayHandleConcurrent)->ArgName("agents")->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

Task<bool> spawn_and_ask(std::shared_ptr<HostRuntime> host, std::string id) {
  auto handle = co_await host->spawn_agent(id);
  if (!handle) co_return false;
  auto reply = co_await handle->preview("hi");
  host->stop_agent(id);
  co_return reply.has_value();
}

// Load the folder, spawn the actor, get its first preview; the agent is stopped afterwards.
// The ids cycle over enough folders that a stopped actor has long ended when its id returns.
void BM_SpawnToFirstReply(benchmark::State& state) {
  constexpr int kFolders = 512;
  BenchRoot root(kFolders);
  auto host = start(root);
  long i = 0;
  bool ok = true;
  for (auto _ : state) ok &= block_on(bench_runtime(), spawn_and_ask(host, fmt::format("a{}", i++ % kFolders))).value();
  if (!ok) state.SkipWithError("a spawn or reply failed");
  (void)block_on(bench_runtime(), host->shutdown());
}
BENCHMARK(BM_SpawnToFirstReply)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
