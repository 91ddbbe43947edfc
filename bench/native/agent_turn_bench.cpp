// One mock agent turn with native strategies: the floor that Python-backed turns are
// compared against.
#include <benchmark/benchmark.h>

#include "agent/agent.hpp"
#include "agent/mock_inference.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "tool/tool_strategy.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::agent;

// Times a whole agent turn by blocking on run_turn of a single agent, which is built once from
// strategies that return constants without suspending, an empty tool list and a mock inference
// client.
class Instructions final : public InstructionStrategy {
 public:
  Task<Result<RenderedInstructions>> resolve(const AgentContext&, TokenBudget&) override {
    co_return RenderedInstructions{"Be brief.", 3};
  }
};
class Memory final : public MemoryStrategy {
 public:
  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext&, TokenBudget&) override {
    // An empty vector is still a success value, so having no memories is not reported as an error.
    co_return std::vector<MemoryChunk>{};
  }
  Task<Result<void>> store(MemoryItem) override { co_return Result<void>{}; }
};
class Skills final : public SkillStrategy {
 public:
  Task<Result<std::vector<SkillRef>>> applicable(const AgentContext&, TokenBudget&) override {
    co_return std::vector<SkillRef>{};
  }
};

void BM_MockTurn(benchmark::State& state) {
  auto& rt = runtime::Runtime::named("kelvo-bench", 2);
  auto made = make_agent(AgentSpec{"bench", "mock"}, std::make_shared<Instructions>(),
                         std::make_shared<tool::StaticToolStrategy>(std::vector<tool::ToolPtr>{}),
                         std::make_shared<Memory>(), std::make_shared<Skills>(), std::make_shared<MockInferenceClient>());
  // The agent is built before the loop and reused, so each iteration pays for making a fresh turn
  // context and running the turn, but not for make_agent.
  for (auto _ : state) {
    auto r = runtime::block_on(rt, made.agent->run_turn("hello", default_turn_context("bench")));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MockTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
