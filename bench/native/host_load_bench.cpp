// Costs of reading the host's files: listing and loading 1,000 agent folders (agent.yaml,
// SOUL.md with front matter, RULES.md, MEMORY.md, USER.md, two skills and a hook each), and
// parsing an AGENTS.md and routing through the router built from it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host/agent_definition.hpp"
#include "host/routing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvo::host;

// Measures reading agent definitions from disk and routing messages to agents. The listing and
// loading cases share one folder tree, written the first time either asks for it, while the
// routing cases work on text and tables in memory and leave the tree alone. This helper creates
// missing parent folders first, so the fixture can name nested files directly.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// One host root for the whole run, removed at exit.
struct Fixture {
  fs::path root;
  Fixture() {
    // A string is used because mkdtemp rewrites the X characters in place and needs a writable
    // buffer that ends in a null.
    std::string tmpl = (fs::temp_directory_path() / "kelvo-host-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    write(root / "config.yaml", "default_model: m1\n");
    for (int i = 0; i < 1000; ++i) {
      // The number is padded to four digits, so 7 gives agent-0007 and sorting by name matches
      // sorting by number.
      fs::path dir = root / "agents" / fmt::format("agent-{:04}", i);
      write(dir / "agent.yaml", fmt::format("id: agent-{:04}\ntoken_budget: 4000\nmax_iterations: 6\n", i));
      write(dir / "SOUL.md", "---\nidentity: Ada\nstyle: {tone: warm}\ntraits: [{label: calm, weight: 0.5}]\n---\nA tutor.\n");
      write(dir / "RULES.md", "# Rules\n- answer briefly\n- cite sources\n- be kind\n");
      write(dir / "MEMORY.md", "- likes tea\n");
      write(dir / "USER.md", "Grace\n");
      write(dir / "skills/grammar/SKILL.md", "---\nname: Grammar\nkeywords: [grammar]\npriority: 7\n---\nRules first.\n");
      write(dir / "skills/vocab/SKILL.md", "---\nkeywords: [word, vocabulary]\n---\nThree examples.\n");
      write(dir / "hooks/on_reply.yaml", "match: {tool: shell}\nbudget: {ms: 50}\n");
    }
  }
  ~Fixture() {
    // The overload that takes an error code reports failure without throwing a filesystem error,
    // which would end the process if it left a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  // Built on the first call and destroyed at normal exit, so a run filtered to the routing cases
  // never writes the 1,000 folders.
  static Fixture f;
  return f;
}

void BM_ListAgentIds(benchmark::State& state) {
  // Asking for the fixture here keeps the writing of the tree outside the timed loop.
  HostPaths paths(fixture().root);
  for (auto _ : state) benchmark::DoNotOptimize(paths.list_agent_ids());
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListAgentIds)->Unit(benchmark::kMillisecond);

void BM_LoadAllAgents(benchmark::State& state) {
  AgentLoader loader(*HostConfig::load(fixture().root));
  for (auto _ : state) {
    // The ids are fetched again in every iteration, so that call is part of the measured time.
    for (const auto& id : loader.agent_ids()) {
      auto agent = loader.load(id);
      // The temporary string lives until the end of the statement, so the pointer from c_str()
      // stays valid during the call.
      if (!agent) state.SkipWithError(agent.error().to_string().c_str());
      benchmark::DoNotOptimize(agent);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoadAllAgents)->Unit(benchmark::kMillisecond);

void BM_ParseAgentsMdAndRoute(benchmark::State& state) {
  std::string text = "## Defaults\ndefault -> ada\n## Channel pins\n";
  for (int i = 0; i < 100; ++i) text += fmt::format("channel-{} -> agent-{}\n", i, i);
  text += "## Peer pins\n";
  for (int i = 0; i < 100; ++i) text += fmt::format("web:peer-{} -> agent-{}\n", i, i);
  for (auto _ : state) {
    // Each iteration parses the text and builds a router once, then does 100 lookups, so the
    // reported time covers both together.
    AgentRouter router = build_router(parse_agents_md(text));
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(router.route("web", "peer-50"));
  }
}
BENCHMARK(BM_ParseAgentsMdAndRoute)->Unit(benchmark::kMicrosecond);

void BM_Route(benchmark::State& state) {
  AgentRouter router("d");
  // The peer looked up below, peer-500, is one of these 1,000 pins.
  for (int i = 0; i < 1000; ++i) router.pin_peer("web", fmt::format("peer-{}", i), "a");
  for (auto _ : state) benchmark::DoNotOptimize(router.route("web", "peer-500"));
}
BENCHMARK(BM_Route);

}  // namespace
