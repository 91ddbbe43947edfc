// Scheduler::fire_due over 10,000 registered crons: when nothing is due (the common poll),
// when all are due (every entry fires and is rescheduled), and when about one in twenty is.
// Plus writing checkpoints (same-millisecond names claimed with link()).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/uuid.hpp"
#include "host/branching.hpp"
#include "host/cron.hpp"

namespace {

using namespace kelvo;

constexpr int kCrons = 10'000;

// Entries every:Ns with N = 1 + i % period; registered at time 0.
void fill(host::Scheduler& s, int period) {
  for (int i = 0; i < kCrons; ++i) {
    host::CronEntry e{"cron-" + std::to_string(i), "every:" + std::to_string(1 + i % period) + "s",
                      json::Value{{"tool", "ping"}, {"i", i}}, nullptr, true};
    (void)s.register_entry_at(std::move(e), 0);
  }
}

void BM_FireDueNoneDue(benchmark::State& state) {
  host::Scheduler s;
  fill(s, 1);
  for (auto _ : state) benchmark::DoNotOptimize(s.fire_due_at(999));
  state.SetItemsProcessed(state.iterations() * kCrons);
}
BENCHMARK(BM_FireDueNoneDue);

void BM_FireDueAllDue(benchmark::State& state) {
  host::Scheduler s;
  fill(s, 1);
  std::uint64_t now = 1000;
  for (auto _ : state) {
    auto fired = s.fire_due_at(now);
    benchmark::DoNotOptimize(fired);
    now += 1000;  // every entry is due again at the next call
  }
  state.SetItemsProcessed(state.iterations() * kCrons);
}
BENCHMARK(BM_FireDueAllDue);

void BM_FireDueSomeDue(benchmark::State& state) {
  host::Scheduler s;
  fill(s, 100);  // intervals 1..100 s: about one entry in twenty comes due each second
  std::uint64_t now = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.fire_due_at(now));
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations() * kCrons);
}
BENCHMARK(BM_FireDueSomeDue);

void BM_WriteCheckpoint(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("kelvo-bench-" + uuid::new_v4());
  host::AgentPaths paths(root, "bench");
  const json::Value memory{{"goal", "ship"}, {"step", 3}, {"notes", {"a", "b", "c"}}};
  for (auto _ : state) benchmark::DoNotOptimize(host::write_checkpoint(paths, "main", memory));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_WriteCheckpoint)->Unit(benchmark::kMicrosecond);

}  // namespace
