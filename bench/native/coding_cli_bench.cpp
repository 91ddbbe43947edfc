// The vendor output mappers on typical lines, and whole headless runs of a fake `claude`
// that prints N stream-json lines: spawn, line reading, mapping, broadcast and the record,
// per run and per line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "coding_cli_harness/harness.hpp"
#include "coding_cli_vendor_antigravity/mapper.hpp"
#include "coding_cli_vendor_claude/mapper.hpp"
#include "coding_cli_vendor_codex/mapper.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo::coding_cli;

// Measures two layers of the CLI harness: vendor mappers fed one fixed line over and over, and
// complete headless runs. The mapper cases share this loop and differ only in the mapper and the
// line they pass in. The run case puts a shell script named claude first on PATH, which prints a
// prepared file of JSON lines, and checks the final text of each run. PATH belongs to the whole
// process, so the fake has to exist before a run starts and outlive it.
void map_lines(benchmark::State& state, EventMapper& m, const char* line) {
  for (auto _ : state) {
    // The same mapper takes the line in every iteration, so state it keeps would carry over from
    // call to call.
    auto r = m.map_line(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapClaudeDelta(benchmark::State& state) {
  claude::ClaudeEventMapper m;
  map_lines(state, m,
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello there"}}})");
}
BENCHMARK(BM_MapClaudeDelta);

void BM_MapCodexText(benchmark::State& state) {
  codex::CodexEventMapper m;
  map_lines(state, m, "Working on the change to the parser now.");
}
BENCHMARK(BM_MapCodexText);

void BM_MapCodexToolCall(benchmark::State& state) {
  codex::CodexEventMapper m;
  map_lines(state, m, R"({"type":"tool_call","id":"c1","name":"shell","arguments":{"cmd":["ls","-la"]}})");
}
BENCHMARK(BM_MapCodexToolCall);

void BM_MapAntigravityUsage(benchmark::State& state) {
  antigravity::AntigravityEventMapper m;
  map_lines(state, m, R"({"type":"usage","stats":{"input_tokens":1200,"output_tokens":340}})");
}
BENCHMARK(BM_MapAntigravityUsage);

// A folder with a fake claude printing `lines` deltas and a result, first on PATH.
class FakeClaude {
 public:
  explicit FakeClaude(int lines) {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream out(dir_ / "lines.jsonl");
    for (int i = 0; i < lines; ++i) out << R"({"type":"stream_event","event":{"delta":{"text":"x"}}})" << '\n';
    // The result line comes last, and its text is what BM_HeadlessRun expects in final_text.
    out << R"({"type":"result","result":"done"})" << '\n';
    out.close();
    std::ofstream script(dir_ / "claude");
    // With exec, cat takes the place of the shell, so the script leaves no second process waiting.
    script << "#!/bin/sh\nexec cat " << (dir_ / "lines.jsonl").string() << "\n";
    // The script must be closed before it is run: its text may still sit in the buffer, and Linux
    // refuses to execute a file that is open for writing.
    script.close();
    std::filesystem::permissions(dir_ / "claude", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir_ / "work");
    // The value is copied into a string because the setenv that follows may invalidate the pointer
    // getenv returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeClaude() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path work() const { return dir_ / "work"; }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

void BM_HeadlessRun(benchmark::State& state) {
  // Declared first and so destroyed last: the stream and the harness are gone before PATH is
  // restored and the folder deleted.
  FakeClaude fake(static_cast<int>(state.range(0)));
  auto harness = CodingCliHarness::local_default();
  auto stream = harness->events();  // a subscriber, so that every event is really sent
  auto& rt = kelvo::runtime::Runtime::named("kelvo-bench", 2);
  CliRequest request;
  request.vendor = VendorKind::Claude;
  request.workdir = fake.work();
  for (auto _ : state) {
    auto r = kelvo::runtime::block_on(rt, harness->run_headless(request));
    // The outcome of block_on and that of the run are separate layers, so both are tested before
    // final_text is read.
    if (!r || !*r || (*r)->final_text != "done") state.SkipWithError("run failed");
  }
  // The added one is the closing result line, so an argument of 1000 counts 1001 lines per run.
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_HeadlessRun)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
