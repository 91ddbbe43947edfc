// The agent-SDK harness: runs with their events and money ceiling, sessions under the quota,
// sandbox workspaces with their projection and release, and what cancellation leaves behind.
#include "agent_sdk_harness/harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "../sandbox_harness/scripted_backend.hpp"
#include "../support/drain.hpp"
#include "../support/run_task.hpp"
#include "core/log.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"
#include "scripted_sdk.hpp"

namespace kelvo::agent_sdk {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::run;
using kelvo::testing::test_pool;
using testing::result_item;
using testing::ScriptedSdkBackend;
using testing::SdkScript;
using testing::text_item;

using kelvo::testing::drain;
using kelvo::testing::kinds;

// Events published by tasks of their own (session pumps) arrive a little later.
std::vector<json::Value> wait_for_events(runtime::broadcast::Receiver<AgentSdkEvent>& rx, std::size_t n) {
  std::vector<json::Value> out;
  // The deadline keeps a lost event from hanging the test. On timeout the result is short, so
  // callers compare kinds or sizes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    // One drain takes whatever has arrived, so the result can also hold more than `n` events.
    auto more = drain(rx);
    out.insert(out.end(), more.begin(), more.end());
    if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

QueryRequest query(std::string prompt) {
  QueryRequest q;
  q.prompt = std::move(prompt);
  return q;
}

// The backend and the test share the script, so a test can change what the backend does between
// calls and read back what it was sent.
std::shared_ptr<AgentSdkHarness> scripted(std::shared_ptr<SdkScript> script, AgentSdkHarnessSpec spec = {}) {
  return AgentSdkHarness::create(std::make_shared<ScriptedSdkBackend>(std::move(script)), std::move(spec)).value();
}

TEST(Runs, TheMockRunPublishesItsMessages) {
  auto h = AgentSdkHarness::mock();
  EXPECT_EQ(h->backend_name(), "mock");
  // The receiver is taken before the run, so that `run_started` is among the events it gets.
  auto rx = h->events();
  log::CaptureSink logs(log::Level::Info);
  QueryRequest q = query("hello");
  q.options.allowed_tools = {"Read"};
  auto summary = run(h->run(std::move(q))).value();
  EXPECT_EQ(summary.result, std::optional<std::string>("[mock] hello"));
  EXPECT_EQ(summary.session_id, std::optional<std::string>("mock-session"));
  // No waiting is needed here: a run publishes its events before its task completes, unlike the
  // session pumps that wait_for_events serves.
  auto events = drain(rx);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"run_started", "system_init", "assistant_text_delta", "usage",
                                                     "run_finished"}));
  const std::string run_id = events[0]["run_id"];
  EXPECT_EQ(run_id.rfind("agent-run-", 0), 0u);
  // The prefix `agent-run-` has 10 characters, and 36 more follow it.
  EXPECT_EQ(run_id.size(), 10u + 36u);
  EXPECT_EQ(events[0]["model"], "claude-opus-4-8") << "the default model";
  // A new run has no session id yet when it starts; the closing event below carries the one that
  // the backend reported.
  EXPECT_FALSE(events[0].contains("session_id"));
  EXPECT_EQ(events[1]["tools"], json::parse(R"(["Read"])").value());
  EXPECT_EQ(events[4], json::parse(R"({"kind":"run_finished","reason":"completed","result_text":"[mock] hello",
                                       "session_id":"mock-session"})")
                           .value());
  EXPECT_EQ(h->usage().tokens_total(), 2u);
  EXPECT_EQ(h->usage().total_cost_micro_usd(), 0u);
  EXPECT_EQ(h->live_count(), 0u) << "runs are not sessions";

  auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].target, "kelvo_agents_agent_sdk_harness::harness");
  EXPECT_EQ(records[0].message, "agent-sdk run starting");
  EXPECT_EQ(*records[0].field("run_id"), run_id);
  EXPECT_EQ(*records[0].field("model"), "claude-opus-4-8");
}

// The first request sets model, turn limit and setting sources itself, and the second sets none of
// them, so the two option records show which values the harness filled in.
TEST(Runs, DefaultsFillOnlyWhatIsUnset) {
  auto script = std::make_shared<SdkScript>();
  script->run_items = {result_item(0)};
  AgentSdkHarnessSpec spec;
  spec.default_setting_sources = {SettingSource::User, SettingSource::Local};
  spec.default_max_turns = 7;
  spec.fallback_model = "fb";
  spec.default_effort = Effort::High;
  auto h = scripted(script, spec);
  QueryRequest given = query("a");
  given.options.model = "mine";
  given.options.max_turns = 1;
  given.options.setting_sources = {SettingSource::Project};
  // Both runs must succeed before `runs[0]` and `runs[1]` are read below.
  ASSERT_TRUE(run(h->run(std::move(given))));
  ASSERT_TRUE(run(h->run(query("b"))));
  // These references are bound after both runs and last used before the third one adds to `runs`,
  // so growth of that container cannot leave them dangling.
  const AgentSdkOptions& first = script->runs[0].options;
  const AgentSdkOptions& second = script->runs[1].options;
  EXPECT_EQ(first.model, std::optional<std::string>("mine"));
  EXPECT_EQ(first.max_turns, std::optional<std::uint32_t>(1));
  EXPECT_EQ(first.setting_sources, std::vector<SettingSource>{SettingSource::Project});
  EXPECT_EQ(second.model, std::optional<std::string>("claude-opus-4-8"));
  EXPECT_EQ(second.fallback_model, std::optional<std::string>("fb"));
  EXPECT_EQ(second.max_turns, std::optional<std::uint32_t>(7));
  EXPECT_EQ(second.effort, std::optional<Effort>(Effort::High));
  EXPECT_EQ(second.setting_sources, (std::vector<SettingSource>{SettingSource::User, SettingSource::Local}));
  // Neither the request nor the spec in this test names a permission mode, so this is the built-in
  // default.
  EXPECT_EQ(second.permission_mode, PermissionMode::BypassPermissions);

  AgentSdkHarnessSpec no_model;
  // With the default model removed, the option stays unset on its way to the backend and no other
  // model is put in its place.
  no_model.default_model.reset();
  auto bare = scripted(script, no_model);
  ASSERT_TRUE(run(bare->run(query("c"))));
  // Index 2, because the second harness records into the same script as the first.
  EXPECT_FALSE(script->runs[2].options.model);
}

TEST(Runs, OutcomesOfTheStream) {
  struct Case {
    const char* what;
    std::deque<StreamItem> items;
    // The items the backend streams. `refuse` below makes it turn the run down before any of them.
    std::optional<AgentSdkError> refuse;
    std::string outcome;  // the summary's result, or the error text
    std::vector<std::string> events;
  };
  // Each result publishes `usage` and `run_finished`, so two results give two pairs while the
  // summary keeps the last. After an error item nothing more is read: the result behind it leaves
  // no event. A refused run has already published `run_started`.
  const std::vector<Case> cases = {
      {"the last of two results wins", {result_item(0, "first"), result_item(0, "second")}, std::nullopt, "second",
       {"run_started", "usage", "run_finished", "usage", "run_finished"}},
      {"no result", {text_item("t")}, std::nullopt, "stream closed before result", {"run_started", "assistant_text_delta"}},
      {"an error item", {text_item("t"), StreamItem(AgentSdkError::other("broke")), result_item(0)}, std::nullopt,
       "agent-sdk error: broke", {"run_started", "assistant_text_delta"}},
      {"refused", {}, AgentSdkError::other("run: no"), "agent-sdk error: run: no", {"run_started"}},
      {"an error result still completes the run", {result_item(0, "bad", true)}, std::nullopt, "bad",
       {"run_started", "usage", "run_finished"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<SdkScript>();
    script->run_items = c.items;
    script->refuse_run = c.refuse;
    auto h = scripted(script);
    auto rx = h->events();
    auto r = run(h->run(query("p")));
    // A single string covers success and failure, so a run that wrongly succeeds shows up as a
    // mismatch with the expected error text.
    EXPECT_EQ(r ? r->result.value_or("") : r.error().to_string(), c.outcome);
    EXPECT_EQ(kinds(drain(rx)), c.events);
  }
}

TEST(Runs, TheMoneyCeilingIsTheHarnessWideTotal) {
  auto script = std::make_shared<SdkScript>();
  // 0.000002 dollars is 2 micro-dollars. The text after the result shows whether reading went on
  // past it.
  script->run_items = {result_item(0.000002), text_item("after")};
  auto h = scripted(script);
  auto rx = h->events();

  // Equal to the ceiling is still within it.
  QueryRequest exact = query("a");
  // The total after this result is 2 micro-dollars against a ceiling of 2. Only a total above the
  // ceiling stops a run, so the trailing text is still published.
  exact.max_cost_usd = 0.000002;
  EXPECT_TRUE(run(h->run(std::move(exact))));
  EXPECT_EQ(kinds(drain(rx)), (std::vector<std::string>{"run_started", "usage", "run_finished", "assistant_text_delta"}));

  // 4 micro-dollars spent in all now: a ceiling of 3 stops at the result.
  QueryRequest over = query("b");
  // This run costs just 2 micro-dollars, below its own ceiling of 3. It is stopped because the
  // total of 2 + 2 = 4 belongs to the harness and not to the run.
  over.max_cost_usd = 0.000003;
  auto stopped = run(h->run(std::move(over)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "budget exhausted: money");
  auto events = drain(rx);
  // The result publishes its normal `run_finished` first, then the stop adds a second one with its
  // own reason. The text after the result is not read.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"run_started", "usage", "run_finished", "run_finished"}));
  // The closing event of a stopped run still carries the text and session id of the result that
  // had already arrived.
  EXPECT_EQ(events[3], json::parse(R"({"kind":"run_finished","reason":"budget_exhausted","result_text":"done",
                                       "session_id":"sdk-session"})")
                           .value());

  // A ceiling of 0 stops at the first message once anything was spent, result or not.
  QueryRequest zero = query("c");
  // The total is 4 micro-dollars from the runs above, which is more than 0. The text message is
  // published before the ceiling is checked, and the result behind it is not reached.
  zero.max_cost_usd = 0;
  script->run_items = {text_item("x"), result_item(0)};
  EXPECT_EQ(run(h->run(std::move(zero))).error().kind(), HarnessErrorKind::BudgetExhausted);
  EXPECT_EQ(kinds(drain(rx)), (std::vector<std::string>{"run_started", "assistant_text_delta", "run_finished"}));

  // With no ceiling in the request the harness spec record's applies.
  AgentSdkHarnessSpec spec;
  // Zero is a real ceiling and does not mean unlimited; an empty optional would mean that.
  spec.default_max_cost_usd = 0.0;
  script->run_items = {result_item(0.5)};
  // A new harness counts from zero, so the 0.5 dollars of this run's own result is what breaks the
  // ceiling.
  auto capped = scripted(script, spec);
  EXPECT_EQ(run(capped->run(query("d"))).error().to_string(), "budget exhausted: money");
}

TEST(Runs, ASpentHarnessStaysSpent) {
  // A reported cost too large for the micro-dollar count, then one micro-dollar more: the
  // harness-wide total must not come back round to nothing.
  auto script = std::make_shared<SdkScript>();
  // 1e300 dollars is far beyond what 64 bits can hold in micro-dollars, so the count has to stop
  // at its maximum.
  script->run_items = {result_item(1e300)};
  auto h = scripted(script);
  ASSERT_TRUE(run(h->run(query("huge"))));
  script->run_items = {result_item(0.000001)};
  ASSERT_TRUE(run(h->run(query("one more"))));
  // Adding 1 to the maximum would wrap an unsigned count to 0 and make the harness look unspent.
  // The sum stays at the maximum instead.
  EXPECT_EQ(h->usage().total_cost_micro_usd(), std::numeric_limits<std::uint64_t>::max());

  QueryRequest capped = query("under a dollar");
  // One dollar is 1,000,000 micro-dollars, far below the saturated total, so even a result that
  // costs nothing ends in the budget error.
  capped.max_cost_usd = 1.0;
  script->run_items = {result_item(0)};
  auto refused = run(h->run(std::move(capped)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "budget exhausted: money");
}

// Owns a fresh directory under the system's temporary path and removes it with its contents when
// the test ends, including after a failed ASSERT, since that returns normally.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable string and
    // not a literal or a path's own buffer.
    std::string t = (fs::temp_directory_path() / "kelvo-sdk-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WorkingDirectory, MustBeAnExistingDirectory) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // loop uses it.
  std::ofstream(dir.path() / "file") << "x";
  auto script = std::make_shared<SdkScript>();
  script->run_items = {result_item(0)};
  auto h = scripted(script);
  // A path that does not exist and one that is a regular file are reported with the same error.
  for (fs::path bad : {dir.path() / "missing", dir.path() / "file"}) {
    auto rx = h->events();
    QueryRequest q = query("p");
    q.options.cwd = bad;
    EXPECT_EQ(run(h->run(std::move(q))).error().to_string(), "workdir is missing or not a directory: " + bad.string());
    SessionSpec s;
    s.options.cwd = bad;
    EXPECT_EQ(run(h->session(std::move(s))).error().kind(), HarnessErrorKind::WorkdirMissing);
    // The directory is checked before `run_started` is published and before a session is counted,
    // so a refusal leaves no event and takes no place in the quota.
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(h->live_count(), 0u);
  }
  fs::create_directories(dir.path() / "real");
  // The check looks at what the link points to, so a link to a directory counts as a directory.
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  QueryRequest q = query("p");
  q.options.cwd = dir.path() / "link";
  EXPECT_TRUE(run(h->run(std::move(q)))) << "links are followed";
}

TEST(WorkingDirectory, TheProjectionGoesThereWhenTheWorkspaceIsOff) {
  TempDir dir;
  auto h = AgentSdkHarness::mock();
  WorkspaceProjection p;
  p.skills = {{"review", std::nullopt, "Reviews", {}, "Look closely."}};
  p.mcp_servers.emplace("fs", McpStdio{"mcp-fs", {"--root", "."}, {}});
  // The projection is set on the harness and applied when a run starts, so it has to be in place
  // before the run below.
  h->set_projection(p);
  QueryRequest q = query("p");
  q.options.cwd = dir.path();
  ASSERT_TRUE(run(h->run(std::move(q))));
  // With no sandbox workspace, the skill and the server list are written straight into the
  // request's working directory.
  EXPECT_TRUE(fs::exists(dir.path() / ".claude/skills/review/SKILL.md"));
  EXPECT_TRUE(fs::exists(dir.path() / ".mcp.json"));

  // Without a working directory nothing is written anywhere.
  EXPECT_TRUE(run(h->run(query("no cwd"))));

  // A refused name writes nothing and fails the run before it starts.
  p.skills = {{"../escape", std::nullopt, std::nullopt, {}, "x"}};
  h->set_projection(p);
  auto rx = h->events();
  QueryRequest bad = query("p");
  bad.options.cwd = dir.path() / ".claude";
  auto r = run(h->run(std::move(bad)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: skill id `../escape` is an absolute path or climbs out of .claude/skills");
  EXPECT_FALSE(fs::exists(dir.path() / ".claude/escape"));
  // The refusal comes before `run_started`, so subscribers see nothing of this run.
  EXPECT_TRUE(drain(rx).empty());
}

TEST(Sessions, QuotaListAndStop) {
  AgentSdkHarnessSpec spec;
  spec.max_concurrent_sessions = 1;
  auto h = AgentSdkHarness::create(std::make_shared<MockAgentSdkBackend>(), spec).value();
  auto first = run(h->session(SessionSpec{})).value();
  EXPECT_EQ(first->session_id().rfind("agent-sess-", 0), 0u);
  auto second = run(h->session(SessionSpec{}));
  ASSERT_FALSE(second);
  // The number in the message is the configured limit. The refused session is not counted, as the
  // next line shows.
  EXPECT_EQ(second.error().to_string(), "session quota reached (1)");
  EXPECT_EQ(h->live_count(), 1u);
  ASSERT_EQ(h->sessions().size(), 1u);
  EXPECT_EQ(h->find_session(first->session_id()), first);
  // The first 12 characters are the 11 of `agent-sess-` and one more. An id has to match in full,
  // even when just one session could be meant.
  EXPECT_EQ(h->find_session(first->session_id().substr(0, 12)), nullptr) << "no prefix matches";

  ASSERT_TRUE(run(h->stop_session(first->session_id())));
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_TRUE(h->sessions().empty());
  // Stopping removed the id, so a later stop of it is an error. Two stops that overlap behave
  // differently, see TwoStopsOfOneIdAtOnceUncountItOnce.
  EXPECT_EQ(run(h->stop_session(first->session_id())).error().to_string(), "session not found: " + first->session_id());
  // With a quota of 1 this can only open if the stop gave its place back.
  EXPECT_TRUE(run(h->session(SessionSpec{})));
}

TEST(Sessions, QueriesArePumpedOntoTheHarnessChannel) {
  auto h = AgentSdkHarness::mock();
  auto rx = h->events();
  SessionSpec spec;
  // The session sends this prompt while opening, so its events come without any call to `query`.
  spec.initial_prompt = "first";
  auto s = run(h->session(std::move(spec))).value();
  auto events = wait_for_events(rx, 4);
  // A session query publishes no `run_started`; that event belongs to runs.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"system_init", "assistant_text_delta", "usage", "run_finished"}));
  EXPECT_EQ(events[1]["text"], "[mock] first");
  // The first four events were taken off the receiver above, so the next four belong to this
  // query.
  ASSERT_TRUE(run(s->query("second")));
  events = wait_for_events(rx, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["text"], "[mock] second");
  // A run on the same harness is seen by the same stream.
  ASSERT_TRUE(run(h->run(query("run"))));
  EXPECT_EQ(kinds(wait_for_events(rx, 5))[0], "run_started");
}

TEST(Sessions, EveryQueryStartsAPumpOfItsOwn) {
  auto script = std::make_shared<SdkScript>();
  // Each query gets this whole reply again: one text event, then `usage` and `run_finished` for
  // the result, three events in all.
  script->session_items = {text_item("reply"), result_item(0)};
  auto h = scripted(script);
  auto s = run(h->session(SessionSpec{})).value();
  // Subscribing after the session opened loses nothing, because it was opened without a prompt.
  auto rx = h->events();
  ASSERT_TRUE(run(s->query("one")));
  ASSERT_TRUE(run(s->query("two")));
  // Two queries of three events make six. Only the number is checked, since the two pumps run on
  // their own and their events may interleave.
  auto events = wait_for_events(rx, 6);
  EXPECT_EQ(events.size(), 6u) << "two replies of three events each";
  // Stopping the session does not stop a pump: a query just before the stop still publishes.
  ASSERT_TRUE(run(s->query("three")));
  ASSERT_TRUE(run(h->stop_session(s->session_id())));
  EXPECT_EQ(wait_for_events(rx, 3).size(), 3u);
  EXPECT_EQ(script->sent, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Sessions, FailuresAndWhatTheyLeave) {
  auto script = std::make_shared<SdkScript>();
  auto h = scripted(script);
  script->refuse_open = AgentSdkError::other("open_session: no");
  EXPECT_EQ(run(h->session(SessionSpec{})).error().to_string(), "agent-sdk error: open_session: no");
  // The place in the quota was given back when the backend refused to open.
  EXPECT_EQ(h->live_count(), 0u);
  // The script is shared, so the refusal has to be lifted before the next session can open.
  script->refuse_open.reset();

  // A refused first prompt leaves the session open, counted and listed.
  script->refuse_send = AgentSdkError::other("session_send: busy");
  SessionSpec spec;
  spec.initial_prompt = "hi";
  EXPECT_EQ(run(h->session(std::move(spec))).error().to_string(), "agent-sdk error: session_send: busy");
  EXPECT_EQ(h->live_count(), 1u);
  ASSERT_EQ(h->sessions().size(), 1u);
  // The failed call returned no session, so the harness's list is the way to learn the id and stop
  // it.
  const std::string id = h->sessions()[0]->session_id();

  // A refused close is ignored: the session goes all the same.
  script->refuse_close = AgentSdkError::other("session_close: no");
  ASSERT_TRUE(run(h->stop_session(id)));
  EXPECT_EQ(h->live_count(), 0u);
  // The close did reach the backend once; its error was dropped and the session was removed
  // regardless.
  EXPECT_EQ(script->closed.load(), 1);
}

TEST(Sessions, TwoStopsOfOneIdAtOnceUncountItOnce) {
  auto script = std::make_shared<SdkScript>();
  auto h = scripted(script);
  auto a = run(h->session(SessionSpec{})).value();
  auto b = run(h->session(SessionSpec{})).value();
  ASSERT_EQ(h->live_count(), 2u);
  script->gate_parties = 2;  // both stops are inside close before either removes
  // Both stops have to be running at the same time. Awaiting the first before starting the second
  // would leave it waiting at the gate for a partner.
  auto one = runtime::spawn(test_pool(), h->stop_session(a->session_id()));
  auto two = runtime::spawn(test_pool(), h->stop_session(a->session_id()));
  EXPECT_TRUE(one.join_blocking().value());
  // The stop that finds the session already removed by the other still reports success.
  EXPECT_TRUE(two.join_blocking().value());
  EXPECT_EQ(script->closed.load(), 2);
  // Each stop called the backend's close, but the count went from 2 to 1. Taking one off for each
  // stop would give 0 with `b` still open and let the quota admit too many.
  EXPECT_EQ(h->live_count(), 1u) << "b is still open and counted";
  EXPECT_EQ(h->sessions().size(), 1u);
  // The gate would hold the single stop below for a second party, so it is opened first.
  script->gate_parties = 0;
  ASSERT_TRUE(run(h->stop_session(b->session_id())));
  EXPECT_EQ(h->live_count(), 0u);
}

// ---- Sandbox workspaces ---------------------------------------------------------------------

AgentSdkHarnessSpec workspace_spec(WorkspaceOnClose on_close = WorkspaceOnClose::Discard, bool reuse_warm = true) {
  AgentSdkHarnessSpec spec;
  // Enabling the workspace is not enough: runs and sessions fail until the harness has also been
  // given a SandboxHarness.
  spec.workspace.enabled = true;
  spec.workspace.on_close = on_close;
  spec.workspace.reuse_warm = reuse_warm;
  return spec;
}

TEST(Workspaces, ARunWorksInASandboxOfItsOwn) {
  auto script = std::make_shared<SdkScript>();
  script->run_items = {result_item(0)};
  auto h = scripted(script, workspace_spec());
  // Without a sandbox harness the run is refused; it does not fall back to working outside a
  // sandbox.
  EXPECT_EQ(run(h->run(query("p"))).error().to_string(),
            "sandbox workspace requested but no SandboxHarness was configured");

  auto sandboxes = sandbox::SandboxHarness::local_default();
  h->set_sandbox(sandboxes);
  WorkspaceProjection p;
  p.skills = {{"s", std::nullopt, std::nullopt, {}, "b"}};
  p.mcp_servers.emplace("h", McpHttp{"https://h", {{"Authorization", "Bearer t"}}});
  h->set_projection(p);
  auto srx = sandboxes->subscribe();
  QueryRequest q = query("p");
  q.options.disallowed_tools = {"Write"};
  // An id supplied by the caller is replaced by that of the sandbox made for this run.
  q.options.sandbox_workspace_id = "sbx-earlier";
  ASSERT_TRUE(run(h->run(std::move(q))));
  const AgentSdkOptions& sent = script->runs.back().options;
  ASSERT_TRUE(sent.sandbox_workspace_id);
  EXPECT_EQ(sent.sandbox_workspace_id->rfind("sbx-", 0), 0u);
  EXPECT_NE(*sent.sandbox_workspace_id, "sbx-earlier");
  // The caller's entry is kept in front and the tools that would work outside the sandbox are
  // added, with `Write` listed once. The sandbox's own tool is allowed in their place.
  EXPECT_EQ(sent.disallowed_tools, (std::vector<std::string>{"Write", "Bash", "Edit"}));
  EXPECT_EQ(sent.allowed_tools, (std::vector<std::string>{"mcp__kelvo__run_in_sandbox"}));
  EXPECT_EQ(sandboxes->live_count(), 0u) << "released after the run";
  std::vector<std::string> events;
  // The run has ended and released its sandbox, so the loop can stop at the first empty receive
  // without waiting.
  for (;;) {
    auto e = srx.try_recv();
    if (!e) break;
    events.push_back(e->to_json()["kind"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"created", "destroyed"}));
  EXPECT_EQ(sandboxes->warm_pool().take(sandbox::SandboxProfile::PythonAndNpm), std::nullopt) << "discard: no snapshot";
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Joins a scripted SDK backend and a scripted sandbox backend under one harness. The tests steer
// both sides through the two shared scripts, which can be changed after construction.
struct WorkspaceFixture {
  std::shared_ptr<SdkScript> script = std::make_shared<SdkScript>();
  std::shared_ptr<sandbox::testing::Script> sandbox_script = std::make_shared<sandbox::testing::Script>();
  std::shared_ptr<sandbox::SandboxHarness> sandboxes;
  std::shared_ptr<AgentSdkHarness> harness;

  explicit WorkspaceFixture(AgentSdkHarnessSpec spec = workspace_spec(), sandbox::SandboxHarnessOptions options = {}) {
    // A lone free result lets a plain run complete; tests about failures replace it.
    script->run_items = {result_item(0)};
    sandboxes = sandbox::SandboxHarness::create_harness(std::make_shared<sandbox::testing::ScriptedBackend>(sandbox_script),
                                                        std::make_shared<sandbox::BestFitScheduler>(), options)
                    .value();
    harness = scripted(script, std::move(spec));
    harness->set_sandbox(sandboxes);
  }
  // Reads the id from the options the backend was given, so it needs a session that got as far as
  // opening and had a workspace.
  std::string last_session_sandbox() const { return script->opens.back().options.sandbox_workspace_id.value(); }
};

TEST(Workspaces, TheProjectionIsWrittenIntoTheSandboxByteForByte) {
  WorkspaceFixture f;
  WorkspaceProjection p;
  p.skills = {{"s", "Skill", std::nullopt, {"Read"}, "b"}};
  p.commands = {{"c", std::nullopt, std::nullopt, {}, "do"}};
  p.settings = json::parse(R"({"a": 1})").value();
  p.mcp_servers.emplace("x", McpStdio{"srv", {}, {}});
  f.harness->set_projection(p);
  auto s = run(f.harness->session(SessionSpec{})).value();
  // The sandbox can be looked up while the session is open; stopping the session destroys it.
  auto handle = f.sandboxes->get(f.last_session_sandbox());
  ASSERT_NE(handle, nullptr);
  for (const auto& file : project_workspace_files(p).value())
    EXPECT_EQ(text_of(run(handle->read_file(file.path)).value()), file.contents) << file.path;
  // The loop above compares with the projection's own output, so this line pins one file by hand:
  // the body `do` gets a closing newline.
  EXPECT_EQ(text_of(run(handle->read_file(".claude/commands/c.md")).value()), "do\n");
  ASSERT_TRUE(run(f.harness->stop_session(s->session_id())));
  EXPECT_EQ(f.sandboxes->live_count(), 0u);

  // The constructors' empty projection puts no file into the sandbox.
  f.harness->set_projection(WorkspaceProjection{});
  auto bare = run(f.harness->session(SessionSpec{})).value();
  // The lookup itself must succeed here; it is the read that fails, because the file was not
  // written.
  EXPECT_FALSE(run(f.sandboxes->get(f.last_session_sandbox())->read_file(".mcp.json")));
  ASSERT_TRUE(run(f.harness->stop_session(bare->session_id())));
}

TEST(Workspaces, SnapshotOnCloseFeedsTheWarmPoolForTheNextSession) {
  WorkspaceFixture f(workspace_spec(WorkspaceOnClose::Snapshot));
  auto first = run(f.harness->session(SessionSpec{})).value();
  // The id is kept now, because it is needed after the stop to show that this sandbox is gone.
  const std::string first_sandbox = f.last_session_sandbox();
  EXPECT_FALSE(f.sandboxes->get(first_sandbox)->info().from_snapshot) << "the pool was empty";
  ASSERT_TRUE(run(f.harness->stop_session(first->session_id())));
  EXPECT_EQ(f.sandboxes->get(first_sandbox), nullptr) << "destroyed after its snapshot";

  auto second = run(f.harness->session(SessionSpec{})).value();
  // The second session's sandbox was started from the snapshot that the first one left in the
  // pool.
  auto from = f.sandboxes->get(f.last_session_sandbox())->info().from_snapshot;
  ASSERT_TRUE(from);
  EXPECT_EQ(from->rfind("snap-", 0), 0u);
  // A snapshot is taken out when it is used, so two sessions do not start from one pool entry.
  EXPECT_FALSE(f.sandboxes->warm_pool().take(sandbox::SandboxProfile::PythonAndNpm)) << "the id left the pool";
  ASSERT_TRUE(run(f.harness->stop_session(second->session_id())));

  // A full pool still destroys the sandbox and drops the new snapshot id.
  for (int i = 0; i < 4; ++i) f.sandboxes->warm_pool().put(sandbox::SandboxProfile::PythonAndNpm, "snap-kept-" + std::to_string(i));
  // With `reuse_warm` off the session takes nothing from the pool. Otherwise it would use one
  // entry and leave room for the new snapshot, and the pool would not be full at the stop.
  WorkspaceFixture g(workspace_spec(WorkspaceOnClose::Snapshot, false));
  for (int i = 0; i < 4; ++i) g.sandboxes->warm_pool().put(sandbox::SandboxProfile::PythonAndNpm, "snap-kept-" + std::to_string(i));
  auto third = run(g.harness->session(SessionSpec{})).value();
  EXPECT_FALSE(g.sandboxes->get(g.last_session_sandbox())->info().from_snapshot) << "reuse_warm off";
  ASSERT_TRUE(run(g.harness->stop_session(third->session_id())));
  EXPECT_EQ(g.sandboxes->live_count(), 0u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(g.sandboxes->warm_pool().take(sandbox::SandboxProfile::PythonAndNpm), "snap-kept-" + std::to_string(i));
  // Four entries went in and the same four came out in order, so the snapshot made at the stop was
  // not kept and pushed no older one out.
  EXPECT_FALSE(g.sandboxes->warm_pool().take(sandbox::SandboxProfile::PythonAndNpm));
}

TEST(Workspaces, FailuresReleaseWhatWasMade) {
  struct Case {
    const char* what;
    std::string error;
  };
  {
    SCOPED_TRACE("the sandbox harness refuses");
    // The second option is the limit on concurrent sandboxes. At 0 the very first creation is
    // refused.
    WorkspaceFixture f(workspace_spec(), sandbox::SandboxHarnessOptions{256, 0, 4});
    EXPECT_EQ(run(f.harness->session(SessionSpec{})).error().to_string(),
              "sandbox workspace error: budget violation: max concurrent sandboxes (0) reached");
    // The session's place is given back as well, though the failure came from the sandbox side.
    EXPECT_EQ(f.harness->live_count(), 0u);
  }
  {
    SCOPED_TRACE("a write into the sandbox fails");
    WorkspaceFixture f;
    WorkspaceProjection p;
    p.commands = {{"c", std::nullopt, std::nullopt, {}, "x"}};
    f.harness->set_projection(p);
    // Creation still works and the first write fails, so there is a sandbox to clean up when the
    // error is returned.
    f.sandbox_script->fail_write = true;
    EXPECT_EQ(run(f.harness->run(query("p"))).error().to_string(), "sandbox workspace error: backend error: write failed");
    EXPECT_EQ(f.sandboxes->live_count(), 0u) << "the half-made sandbox is destroyed";
    // Exactly one destroy: the error path and the normal release do not both act on the same
    // sandbox.
    EXPECT_EQ(f.sandbox_script->destroys.load(), 1);
  }
  {
    SCOPED_TRACE("a refused name");
    WorkspaceFixture f;
    WorkspaceProjection p;
    p.commands = {{"/etc/x", std::nullopt, std::nullopt, {}, "x"}};
    f.harness->set_projection(p);
    EXPECT_EQ(run(f.harness->run(query("p"))).error().to_string(),
              "sandbox workspace error: command name `/etc/x` is an absolute path or climbs out of .claude/commands");
    // Names are checked before the sandbox is created, so there is nothing to release.
    EXPECT_EQ(f.sandbox_script->creates.load(), 0) << "refused before anything is made";
  }
  {
    SCOPED_TRACE("the backend refuses the session");
    WorkspaceFixture f;
    f.script->refuse_open = AgentSdkError::other("open_session: no");
    EXPECT_FALSE(run(f.harness->session(SessionSpec{})));
    // The workspace is made before the backend is asked to open, so a refusal there has to undo
    // both the sandbox and the session's place.
    EXPECT_EQ(f.sandboxes->live_count(), 0u);
    EXPECT_EQ(f.harness->live_count(), 0u);
  }
  {
    SCOPED_TRACE("the run fails after the workspace was made");
    WorkspaceFixture f;
    // The stream ends without a result, so the run fails with its workspace already in use.
    f.script->run_items = {text_item("no result")};
    EXPECT_EQ(run(f.harness->run(query("p"))).error().to_string(), "stream closed before result");
    EXPECT_EQ(f.sandboxes->live_count(), 0u);
  }
}

TEST(Workspaces, ASessionWhoseFirstPromptFailedKeepsItsSandboxUntilStopped) {
  WorkspaceFixture f;
  f.script->refuse_send = AgentSdkError::other("session_send: busy");
  SessionSpec spec;
  spec.initial_prompt = "hi";
  EXPECT_FALSE(run(f.harness->session(std::move(spec))));
  ASSERT_EQ(f.harness->sessions().size(), 1u);
  EXPECT_EQ(f.sandboxes->live_count(), 1u) << "still bound to its workspace";
  // The stop releases the workspace although no prompt ever got through to this session.
  ASSERT_TRUE(run(f.harness->stop_session(f.harness->sessions()[0]->session_id())));
  EXPECT_EQ(f.sandboxes->live_count(), 0u);
  EXPECT_EQ(f.harness->live_count(), 0u);
}

// Spawns `task`, waits until the backend hangs in it, and cancels it.
template <class T>
void cancel_once_hung(SdkScript& script, Task<T> task) {
  auto handle = runtime::spawn(test_pool(), std::move(task));
  // Waiting for the signal makes the cancellation land inside the backend call and not before the
  // task got there. A promise hands out its future once, so call this helper once for each script.
  ASSERT_EQ(script.hung.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  handle.abort();
  // An aborted task joins without a value.
  EXPECT_FALSE(handle.join_blocking());
}

void wait_until(const std::function<bool()>& done) {
  // Timing out is silent, so callers check the condition again afterwards to get a proper failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Cancellation, ACancelledRunStillReleasesItsWorkspace) {
  WorkspaceFixture f;
  // The run hangs while reading its stream, after its workspace was made, so the cancellation has
  // a sandbox to release.
  f.script->hang_run_stream = true;
  cancel_once_hung(*f.script, f.harness->run(query("p")));
  // The cancelled task can no longer await the release itself, so it may finish after the join and
  // has to be polled for.
  wait_until([&] { return f.sandboxes->live_count() == 0; });
  EXPECT_EQ(f.sandboxes->live_count(), 0u);
  // The sandbox can leave the live count before the backend's destroy has been counted, so this
  // needs a wait of its own.
  wait_until([&] { return f.sandbox_script->destroys.load() == 1; });
  EXPECT_EQ(f.sandbox_script->destroys.load(), 1);
}

TEST(Cancellation, ACancelledOpeningGivesBackItsPlaceAndWorkspace) {
  AgentSdkHarnessSpec spec = workspace_spec();
  // With a single place, a leaked one would make the last session in this test fail on the quota.
  spec.max_concurrent_sessions = 1;
  WorkspaceFixture f(spec);
  f.script->hang_open = true;
  cancel_once_hung(*f.script, f.harness->session(SessionSpec{}));
  // The place is back as soon as the join returns, so it is checked without waiting; the sandbox's
  // release is polled for below.
  EXPECT_EQ(f.harness->live_count(), 0u);
  wait_until([&] { return f.sandboxes->live_count() == 0; });
  EXPECT_EQ(f.sandboxes->live_count(), 0u);
  // The hang is switched off so that the next opening can complete.
  f.script->hang_open = false;
  EXPECT_TRUE(run(f.harness->session(SessionSpec{}))) << "the quota's place came back";
}

}  // namespace
}  // namespace kelvo::agent_sdk
