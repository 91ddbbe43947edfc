// Interactive sessions under a real tmux, on a private server per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "runtime/spawn.hpp"
#include "scripted.hpp"

namespace kelvo::coding_cli {
namespace {

using namespace testing_support;
using kelvo::testing::PrivateTmux;
using kelvo::testing::TempRoot;

// One read, or nothing when none completes within `limit`.
std::optional<std::optional<Chunk>> read_once(PtyReader& reader, std::chrono::milliseconds limit) {
  return run_within(reader.read(), limit);
}

// The session's output until `want` shows up (or the output ends, or time runs out).
std::string read_until(PtyReader& reader, const std::string& want, std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto got = read_once(reader, std::chrono::milliseconds(200));
    if (!got) continue;
    if (!*got) break;
    seen += **got;
  }
  return seen;
}

std::string tmux_query(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// The names of the sessions the private tmux server holds (none when it does not run).
std::set<std::string> tmux_sessions() {
  std::set<std::string> out;
  std::string listed = tmux_query("tmux list-sessions -F '#{session_name}' 2>/dev/null");
  for (std::size_t start = 0; start < listed.size();) {
    std::size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    if (end > start) out.insert(listed.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Processes whose command line holds `token`.
std::size_t processes_with(const std::string& token) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = kelvo::testing::read_file(entry.path() / "cmdline");
    if (cmdline.find(token) != std::string::npos && kelvo::testing::process_running(std::stoi(name))) ++n;
  }
  return n;
}

class Interactive : public ::testing::Test {
 protected:
  CliRequest request() {
    CliRequest r;
    r.vendor = kScripted;
    r.mode = CliMode::Interactive;
    r.workdir = dir.path();
    return r;
  }
  CliResult<std::shared_ptr<InteractiveSession>> start(CliRequest r) {
    return testing::run(harness->start_interactive(std::move(r)));
  }

  PrivateTmux tmux;
  TempRoot dir;
  std::shared_ptr<Script> script = [] {
    auto s = std::make_shared<Script>();
    s->body = "echo READY; while read line; do echo \"got:$line\"; done";
    return s;
  }();
  std::shared_ptr<RecordingIsolator> isolator = std::make_shared<RecordingIsolator>();
  std::shared_ptr<CodingCliHarness> harness = scripted_harness(script, nullptr, isolator);
};

TEST_F(Interactive, ASessionStartsTakesKeysStreamsOutputAndStops) {
  auto started = start(request());
  ASSERT_TRUE(started) << started.error().to_string();
  auto s = *started;
  EXPECT_EQ(s->id.rfind("cli-sess-", 0), 0u);
  EXPECT_EQ(s->id.size(), 45u);
  EXPECT_EQ(s->tmux_session, "kelvo-cli-" + s->id);
  EXPECT_EQ(s->tmux_session.size(), 55u);
  EXPECT_EQ(s->vendor, kScripted);
  EXPECT_TRUE(PrivateTmux::has_session(s->tmux_session));
  ASSERT_EQ(harness->sessions().size(), 1u);
  EXPECT_EQ(harness->find_interactive(s->id), s);

  PtyReader reader = s->subscribe();
  EXPECT_TRUE(testing::run(s->send_keys("hello\r")));
  EXPECT_NE(read_until(reader, "got:hello").find("got:hello"), std::string::npos);

  EXPECT_TRUE(testing::run(s->resize(100, 40)));
  EXPECT_TRUE(testing::eventually([&] {
    return tmux_query("tmux list-clients -t " + s->tmux_session + " -F '#{client_width}x#{client_height}'") == "100x40\n";
  }));

  ASSERT_TRUE(testing::run(harness->stop_session(s->id)));
  EXPECT_FALSE(PrivateTmux::has_session(s->tmux_session));
  EXPECT_TRUE(harness->sessions().empty());
  // The end of the output, then at once the same again: nothing more can come.
  std::string rest = read_until(reader, "\x01never");
  (void)rest;
  for (int i = 0; i < 2; ++i) {
    auto again = read_once(reader, std::chrono::seconds(2));
    ASSERT_TRUE(again) << "a read after the end must not wait";
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(testing::eventually([&] { return !testing::run(s->send_keys("late")); }));
  EXPECT_FALSE(testing::run(s->resize(80, 24)));

  auto again = testing::run(harness->stop_session(s->id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "session not found: " + s->id);
}

TEST_F(Interactive, TheThreeTmuxCommandLines) {
  script->env = {{"KELVO_VENDOR_VAR", "from-adapter"}};
  CliRequest r = request();
  auto started = start(r);
  ASSERT_TRUE(started) << started.error().to_string();
  auto s = *started;
  ASSERT_TRUE(testing::run(harness->stop_session(s->id)));
  auto seen = isolator->started();
  ASSERT_EQ(seen.size(), 3u);
  const auto& detached = seen[0];
  EXPECT_EQ(detached.command.program, "tmux");
  EXPECT_EQ(detached.command.args, (std::vector<std::string>{"new-session", "-d", "-s", s->tmux_session, "-c",
                                                             dir.path().string(), "sh", "-c", script->body}));
  EXPECT_EQ(detached.command.env, script->env);  // given to the tmux process, not as tmux options
  EXPECT_EQ(detached.command.cwd, dir.path());
  EXPECT_FALSE(detached.command.pty);
  EXPECT_FALSE(detached.options.capture_stdout);
  EXPECT_TRUE(detached.options.capture_stderr);
  const auto& attach = seen[1];
  EXPECT_EQ(attach.command.args, (std::vector<std::string>{"attach-session", "-t", s->tmux_session}));
  EXPECT_TRUE(attach.command.pty);
  EXPECT_TRUE(attach.command.env.empty());
  EXPECT_FALSE(attach.options.capture_stdout || attach.options.capture_stderr);
  const auto& kill = seen[2];
  EXPECT_EQ(kill.command.args, (std::vector<std::string>{"kill-session", "-t", s->tmux_session}));
  EXPECT_FALSE(kill.command.pty);
  EXPECT_TRUE(kill.command.env.empty());
  EXPECT_FALSE(kill.options.capture_stdout || kill.options.capture_stderr);
}

TEST_F(Interactive, StartsAtTheSameTimeCannotPassTheLimitTogether) {
  constexpr std::size_t kLimit = 3;
  harness = scripted_harness(script, nullptr, isolator, HarnessConfig{std::nullopt, kLimit, 512});
  std::vector<runtime::JoinHandle<CliResult<std::shared_ptr<InteractiveSession>>>> starts;
  for (std::size_t i = 0; i < kLimit + 3; ++i) starts.push_back(runtime::spawn(testing::test_pool(), harness->start_interactive(request())));
  std::size_t ok = 0;
  std::vector<std::string> errors;
  for (auto& h : starts) {
    auto r = testing::run(h.join());
    ASSERT_TRUE(r);
    if (*r) {
      ++ok;
    } else {
      errors.push_back(r->error().to_string());
    }
  }
  EXPECT_EQ(ok, kLimit);
  EXPECT_EQ(errors, std::vector<std::string>(3, "invalid request: max_concurrent_sessions reached (3)"));
  EXPECT_EQ(harness->sessions().size(), kLimit);
  auto first = harness->sessions().front();
  ASSERT_TRUE(testing::run(harness->stop_session(first->id)));
  EXPECT_TRUE(start(request()));  // the place is free again
  for (auto& s : harness->sessions()) ASSERT_TRUE(testing::run(harness->stop_session(s->id)));
}

TEST_F(Interactive, AFailedStartGivesBackItsPlaceAndKillsTheTmuxSessionItMade) {
  harness = scripted_harness(script, nullptr, isolator, HarnessConfig{std::nullopt, 1, 512});
  isolator->refuse_pty = true;
  auto failed = start(request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "pty error: openpty: No space left on device");
  auto seen = isolator->started();
  ASSERT_EQ(seen.size(), 3u);
  const std::string name = seen[0].command.args[3];
  EXPECT_EQ(seen[2].command.args, (std::vector<std::string>{"kill-session", "-t", name}));
  EXPECT_FALSE(PrivateTmux::has_session(name));
  EXPECT_TRUE(harness->sessions().empty());

  isolator->refuse_pty = false;
  auto later = start(request());
  ASSERT_TRUE(later) << later.error().to_string();
  ASSERT_TRUE(testing::run(harness->stop_session((*later)->id)));
}

TEST_F(Interactive, RefusalsAndTmuxFailures) {
  struct Case {
    std::function<void(CliRequest&)> change;
    std::string error;
  } cases[] = {
      {[](CliRequest& r) { r.workdir = "/kelvo/missing"; }, "workdir is missing or not a directory: /kelvo/missing"},
      {[](CliRequest& r) { r.vendor = VendorKind::Aider; }, "unknown vendor: aider"},
      {[](CliRequest& r) { r.isolation = DockerIsolation{"img", {}, {}, std::nullopt}; },
       "docker error: no isolator of this harness runs containers; the request for image \"img\" was not run on the host"},
  };
  for (const auto& c : cases) {
    CliRequest r = request();
    c.change(r);
    auto result = start(std::move(r));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  EXPECT_TRUE(isolator->started().empty());

  testing::FakeBin bin;
  bin.add("tmux", "exit 1\n");
  auto failed = start(request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "invalid request: tmux new-session failed with exit code Some(1); check that tmux is installed in the isolator");
  EXPECT_EQ(isolator->started().size(), 1u);  // nothing to clean up after a session that was never made
  testing::ScopedEnv no_tmux("PATH", bin.path().string() + "/none");
  auto missing = start(request());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "spawn failed: tmux: No such file or directory");
  EXPECT_TRUE(harness->sessions().empty());
  auto unknown = testing::run(harness->stop_session("cli-sess-never"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "session not found: cli-sess-never");
}

// Folder names that tmux would read as formats if it were handed them as they are: a
// command in #(...), a variable in #{...}, the ## escape, a style #[...] (whose leading run of
// # tmux keeps as it is) and a # at the end. The program runs in exactly the folder asked for,
// tmux keeps that folder as the session's, and nothing named in the folder is run.
TEST_F(Interactive, TheWorkingDirectoryReachesTmuxAsItIs) {
  const auto marks = dir / "marks";
  std::filesystem::create_directories(marks);
  const std::string m = marks.string();  // an absolute path: its slashes make nested folders
  const std::vector<std::string> names = {
      "run #(touch " + m + "/ran-1) here",
      "below/#{session_name}",
      "#{?session_attached,yes,no}",
      "#{pane_id}#{window_index}",
      "two ## signs",
      "style #[fg=red] text",
      "twice ##[fg=red] and #[x]#[y]",
      "##[#(touch " + m + "/ran-2)",
      "#S #H #D #,#}",
      "trailing #",
      "#",
  };
  // A session of the test's own keeps the server up between the cases: a start just as the
  // server ends with its last session may find it gone ("server exited unexpectedly").
  ASSERT_EQ(std::system("tmux new-session -d -s keep-alive 'sleep 600'"), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto work = dir / "w" / names[i];
    std::filesystem::create_directories(work);
    // What a wrong reading of the name would land in, so that landing there shows.
    std::filesystem::create_directories(dir / "w" / "below");
    const auto pwd_file = marks / ("pwd-" + std::to_string(i));
    script->body = "pwd -P > '" + pwd_file.string() + "'; while read line; do :; done";
    CliRequest r = request();
    r.workdir = work;
    auto started = start(r);
    ASSERT_TRUE(started) << names[i] << ": " << started.error().to_string();
    auto s = *started;
    EXPECT_TRUE(testing::eventually([&] { return kelvo::testing::read_file(pwd_file).ends_with("\n"); })) << names[i];
    EXPECT_EQ(kelvo::testing::read_file(pwd_file), std::filesystem::canonical(work).string() + "\n") << names[i];
    EXPECT_EQ(tmux_query("tmux display-message -p -t " + s->tmux_session + " '#{session_path}'"), work.string() + "\n")
        << names[i];
    ASSERT_TRUE(testing::run(harness->stop_session(s->id)));
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(marks))
    if (e.path().filename().string().rfind("pwd-", 0) != 0) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "a command in a folder name ran: " << left.front();
}

// A start abandoned at any point (while tmux new-session still runs, while the client
// attaches, ...) leaves no tmux session and no vendor program behind that the harness does
// not list: what it made is killed once new-session has ended.
TEST_F(Interactive, StartsCancelledAtRandomPointsLeaveNothingUnlisted) {
  const std::string token = "kelvo-abandoned-" + dir.path().filename().string();
  script->body = ": " + token + "; while read line; do :; done";
  harness = scripted_harness(script, nullptr, isolator, HarnessConfig{std::nullopt, 1000, 512});
  // How long a start takes here, so that the delays fall across all of it (and a few past it).
  const auto t0 = std::chrono::steady_clock::now();
  auto first = start(request());
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(testing::run(harness->stop_session((*first)->id)));
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::int64_t> delay(0, whole.count() * 6 / 5);
  constexpr int kStarts = 400;
  int completed = 0;
  for (int i = 0; i < kStarts; ++i) {
    auto got = run_within(harness->start_interactive(request()), std::chrono::microseconds(delay(random)));
    if (got && *got) ++completed;
    if (harness->sessions().size() >= 8) {
      for (auto& s : harness->sessions()) ASSERT_TRUE(testing::run(harness->stop_session(s->id)));
    }
  }
  auto unlisted = [&] {
    std::set<std::string> names = tmux_sessions();
    for (const auto& s : harness->sessions()) names.erase(s->tmux_session);
    return names;
  };
  EXPECT_TRUE(testing::eventually([&] { return unlisted().empty(); }, std::chrono::seconds(20)))
      << unlisted().size() << " tmux sessions nobody lists, after " << completed << " of " << kStarts
      << " starts completed";
  for (auto& s : harness->sessions()) ASSERT_TRUE(testing::run(harness->stop_session(s->id)));
  EXPECT_TRUE(harness->sessions().empty());
  EXPECT_TRUE(testing::eventually([&] { return tmux_sessions().empty(); }, std::chrono::seconds(10)))
      << tmux_sessions().size() << " tmux sessions remain";
  EXPECT_TRUE(testing::eventually([&] { return processes_with(token) == 0; }, std::chrono::seconds(10)))
      << processes_with(token) << " vendor programs remain";
}

TEST_F(Interactive, TheRealAdaptersRunTheirProgramInTheSession) {
  testing::FakeBin bin;
  bin.add("codex", "echo \"codex $*\"; while read line; do echo \"codex got:$line\"; done\n");
  auto h = CodingCliHarness::local_default();
  CliRequest r = request();
  r.vendor = VendorKind::Codex;
  r.model = "o4";
  auto started = testing::run(h->start_interactive(r));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir / "AGENTS.md"));
  PtyReader reader = (*started)->subscribe();
  ASSERT_TRUE(testing::run((*started)->send_keys("ping\r")));
  EXPECT_NE(read_until(reader, "codex got:ping").find("codex got:ping"), std::string::npos);
  EXPECT_NE(tmux_query("tmux capture-pane -p -t " + (*started)->tmux_session).find("codex --model o4"), std::string::npos);
  ASSERT_TRUE(testing::run(h->stop_session((*started)->id)));
}

}  // namespace
}  // namespace kelvo::coding_cli
