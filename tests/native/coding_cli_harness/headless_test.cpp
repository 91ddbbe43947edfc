// Headless runs of the tests' scripted vendor (and one of the real adapters) for real.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "runtime/spawn.hpp"
#include "scripted.hpp"

namespace kelvo::coding_cli {
namespace {

using namespace testing_support;
using kelvo::testing::TempRoot;

// Each test gets a fresh harness with its own script, store and folder. The order of the members
// matters: script and store must exist before the harness that takes them, and the stream is
// opened from the harness before any run starts, so the first event is not missed.
class Headless : public ::testing::Test {
 protected:
  // The body goes into the shared script and not into the request, so a later call replaces the
  // body set by an earlier one.
  CliRequest request(std::string body) {
    script->body = std::move(body);
    CliRequest r;
    r.vendor = kScripted;
    r.workdir = dir.path();
    return r;
  }
  CliResult<SessionRecord> run(CliRequest r) { return testing::run(harness->run_headless(std::move(r))); }

  TempRoot dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<CodingCliHarness> harness = scripted_harness(script, store);
  CliEventStream stream = harness->events();
};

TEST_F(Headless, ASilentCliCompletesOrFailsByItsExitStatus) {
  // Without any output the exit status alone decides: 0 gives Completed here, and 2 gives
  // ProcessError below.
  auto quiet = run(request("exit 0"));
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_EQ(quiet->final_text, "");
  EXPECT_TRUE(quiet->tool_calls.empty());
  EXPECT_EQ(quiet->finish_reason, CliFinishReason::Completed);
  EXPECT_EQ(quiet->exit_code, 0);
  EXPECT_TRUE(quiet->ended_at);
  // rfind with position 0 can match only at the start, so a result of 0 means the text has this
  // prefix.
  EXPECT_EQ(quiet->run_id.rfind("cli-run-", 0), 0u);
  EXPECT_EQ(quiet->run_id.size(), 8u + 36u);
  auto events = drain_events(stream);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"run_started", "run_finished"}));
  auto& started = std::get<events::RunStarted>(events[0]);
  EXPECT_EQ(started.run_id, quiet->run_id);
  EXPECT_EQ(started.vendor, kScripted);
  EXPECT_FALSE(started.model || started.session_id);
  EXPECT_EQ(json::dump(event_to_json(events[1])), R"({"kind":"run_finished","reason":"completed","result_text":""})");

  // A non-zero exit is not an error of the call: the result still holds a record, which carries
  // the reason and the code.
  auto failed = run(request("exit 2"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->finish_reason, CliFinishReason::ProcessError);
  EXPECT_EQ(failed->exit_code, 2);

  // A reason reported by the CLI outranks the exit status: the run stays BudgetExhausted although
  // the code is 1.
  auto budget = run(request("echo end:budget_exhausted; exit 1"));
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->finish_reason, CliFinishReason::BudgetExhausted);
  EXPECT_EQ(budget->exit_code, 1);
}

TEST_F(Headless, EventsFoldIntoTheRecord) {
  // The deltas "Hel" and "lo" join to "Hello". A non-empty text on the end event replaces that,
  // while an empty or absent one leaves it. Usage adds up, 10 + 3 = 13 and 5 + 2 = 7. A cost given
  // once is kept, and one never given stays unset instead of becoming 0.
  struct Case {
    const char* body;
    std::string text;
    CliUsage usage;
  } cases[] = {
      {"echo text:Hel; echo text:lo; echo end:completed:Hello!", "Hello!", {}},
      {"echo text:Hel; echo text:lo; echo end:completed:", "Hello", {}},
      {"echo text:Hel; echo text:lo; echo end:completed", "Hello", {}},
      {"echo usage:10,5,0.01; echo usage:3,2", "", {13, 7, 0.01}},
      {"echo usage:10,5; echo usage:3,2", "", {13, 7, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = run(request(c.body));
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->final_text, c.text) << c.body;
    EXPECT_EQ(r->usage.input_tokens, c.usage.input_tokens) << c.body;
    EXPECT_EQ(r->usage.output_tokens, c.usage.output_tokens) << c.body;
    EXPECT_EQ(r->usage.cost_usd.has_value(), c.usage.cost_usd.has_value()) << c.body;
    if (c.usage.cost_usd) EXPECT_DOUBLE_EQ(*r->usage.cost_usd, *c.usage.cost_usd);
  }
}

TEST_F(Headless, ToolCallsArePairedAndThoseLeftOpenAreClosed) {
  // Calls enter the record in the order they close, not the order they start: t2 fails first, then
  // ghost finishes, and t1 is closed last, when the run ends.
  auto r = run(request("echo start:t1; echo start:t2; echo fail:t2:denied; echo finish:ghost"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tool_calls.size(), 3u);
  const auto& t2 = r->tool_calls[0];
  EXPECT_EQ(t2.tool_call_id, "t2");
  EXPECT_EQ(t2.name, "tool");
  EXPECT_EQ(t2.error, "denied");
  EXPECT_FALSE(t2.output);
  ASSERT_TRUE(t2.finished_at);
  EXPECT_LE(t2.started_at, *t2.finished_at);
  // A finish without a start still gives an entry. Its name and input are unknown, and its start
  // time is set to its finish time.
  const auto& ghost = r->tool_calls[1];
  EXPECT_EQ(ghost.tool_call_id, "ghost");
  EXPECT_EQ(ghost.name, "");
  EXPECT_TRUE(ghost.input.is_null());
  EXPECT_EQ(ghost.output, json::Value("out"));
  EXPECT_EQ(ghost.finished_at, ghost.started_at);
  // A call still open at the end is given an error and a finish time, so the record holds no open
  // calls.
  const auto& t1 = r->tool_calls[2];
  EXPECT_EQ(t1.tool_call_id, "t1");
  EXPECT_EQ(t1.error, "tool call did not finish");
  EXPECT_FALSE(t1.output);
  EXPECT_TRUE(t1.finished_at);

  auto events = drain_events(stream);
  ASSERT_GE(events.size(), 3u);
  // The note about t1 comes just before the closing event, so RunFinished stays last.
  EXPECT_EQ(std::get<events::Note>(events[events.size() - 2]).message, "tool t1 never reported a result");
  EXPECT_TRUE(std::holds_alternative<events::RunFinished>(events.back()));
  std::size_t notes = 0;
  for (const auto& e : events) notes += std::holds_alternative<events::Note>(e) ? 1 : 0;
  EXPECT_EQ(notes, 1u);  // the failed call keeps its error and gets no note
}

TEST_F(Headless, LinesAreSplitAndUnreadableOnesDoNotEndTheRun) {
  // The output has five lines: "a" with a carriage return, an empty one, "bad", a lone byte 0xFF
  // that cannot occur in UTF-8, and "text:b" without a final newline. The carriage return is cut
  // off, the empty line still reaches the mapper, and the unterminated last line is not lost.
  auto r = run(request("printf 'a\\r\\n\\nbad\\n\\377\\ntext:b'"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(script->lines, (std::vector<std::string>{"a", "", "bad", "text:b"}));  // nothing for the non-UTF-8 line
  EXPECT_EQ(r->final_text, "b");
  EXPECT_EQ(r->finish_reason, CliFinishReason::Completed);
  auto events = drain_events(stream);
  std::vector<std::string> notes;
  for (const auto& e : events)
    if (auto* n = std::get_if<events::Note>(&e)) notes.push_back(n->message);
  // Only the line the mapper rejected leaves a note; the undecodable one leaves none.
  EXPECT_EQ(notes, (std::vector<std::string>{"parse error: unsupported event shape: bad"}));
}

TEST_F(Headless, TheRunLogsItsStartAndEveryLineItCouldNotMap) {
  // The sink must be in place before the run, or the start message would be missed.
  log::CaptureSink sink(log::Level::Info);
  auto r = run(request("echo bad"));
  ASSERT_TRUE(r);
  std::vector<std::pair<log::Level, std::string>> seen;
  // Other parts may log during the run, so only records with the harness's own target are
  // compared.
  for (const auto& rec : sink.records())
    if (rec.target == "kelvo_agents_coding_cli_harness::headless") seen.emplace_back(rec.level, rec.message);
  EXPECT_EQ(seen, (std::vector<std::pair<log::Level, std::string>>{
                      {log::Level::Info, "headless run starting"},
                      {log::Level::Warn, "parser failed on line; emitting Note"}}));
  // This takes the first of all captured records, not of the filtered ones, so it relies on
  // nothing else logging at Info or above before the run's start message.
  EXPECT_EQ(*sink.records().front().field("run_id"), r->run_id);
}

TEST_F(Headless, ErrorOutputBecomesNotesThatMayComeAfterTheEnd) {
  // Error output is treated more loosely than standard output: trailing spaces are trimmed, an
  // empty line still gives a note, and a bad byte becomes the replacement character U+FFFD instead
  // of costing the line.
  auto r = run(request("printf 'oops  \\n\\n\\377x\\n' >&2; echo text:done"));
  ASSERT_TRUE(r);
  std::vector<std::string> notes;
  // Notes can trail the result, so each round drains what has arrived and adds it to what was
  // collected before.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : drain_events(stream, std::chrono::milliseconds(50)))
      if (auto* n = std::get_if<events::Note>(&e)) notes.push_back(n->message);
    return notes.size() >= 3;
  }));
  EXPECT_EQ(notes, (std::vector<std::string>{"stderr: oops", "stderr: ", "stderr: \xef\xbf\xbdx"}));
  EXPECT_EQ(r->final_text, "done");  // the notes are not part of the record
}

TEST_F(Headless, AFloodOfErrorOutputDoesNotStallTheRun) {
  // The fixture's stream is open but is not read during the run, so a run that waited for its
  // reader on every note could hang here. The text printed after the 3000 error lines must still
  // arrive.
  auto r = run(request("i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; echo text:ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_text, "ok");
}

TEST_F(Headless, CancelStaysInForceAndIsSeenOnTheNextLine) {
  TempRoot marks;
  const std::string go = (marks / "go").string();
  // The script waits for the "go" file between its two lines, which places the cancel between them
  // without relying on timing. With exec, sleep takes over the shell's process, so ending that
  // process leaves no child behind.
  auto r0 = request("echo text:a; while [ ! -e " + go + " ]; do sleep 0.02; done; echo text:b; exec sleep 30");
  auto running = runtime::spawn(testing::test_pool(), harness->run_headless(std::move(r0)));
  ASSERT_TRUE(testing::eventually([&] {
    // The run appends to lines from another thread, so they are read under the script's mutex.
    std::lock_guard lock(script->m);
    return !script->lines.empty();
  }));
  // Called twice to show that a second cancel does not undo the first.
  harness->cancel();
  harness->cancel();
  testing::write_file(go, "");
  auto first = testing::run(running.join());
  // There are two layers: join() is empty if the task was aborted, and the value inside it is the
  // run's own result.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->finish_reason, CliFinishReason::Cancelled);
  EXPECT_EQ((*first)->final_text, "a");  // the line that showed the flag is not mapped
  EXPECT_EQ((*first)->exit_code, -1);

  // The flag belongs to the harness and is not reset, so a later run is cancelled on its first
  // line, before any text is recorded.
  auto later = run(request("echo text:never; exec sleep 30"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->finish_reason, CliFinishReason::Cancelled);
  EXPECT_EQ(later->final_text, "");
  // A CLI that prints nothing more is never told.
  auto silent = run(request("exit 0"));
  EXPECT_EQ(silent->finish_reason, CliFinishReason::Completed);
}

TEST_F(Headless, TheStoreHoldsTheFirstRecordThenTheFinishedOne) {
  auto r = run(request("echo text:x"));
  ASSERT_TRUE(r);
  auto puts = store->puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].run_id, r->run_id);
  // The first record already says Completed although the run has only begun. It is ended_at, unset
  // here, that tells an unfinished run from a finished one.
  EXPECT_EQ(puts[0].finish_reason, CliFinishReason::Completed);
  EXPECT_FALSE(puts[0].ended_at);
  EXPECT_EQ(puts[0].final_text, "");
  EXPECT_EQ(puts[1].final_text, "x");
  EXPECT_TRUE(puts[1].ended_at);
  EXPECT_EQ(testing::run(store->get(r->run_id))->final_text, "x");
}

TEST_F(Headless, ARunThatFailsBetweenItsTwoPutsLeavesARecordThatSaysSo) {
  // The cases fail at successively later points: while the workspace is written, before any event;
  // when the program is started, after run_started; and when the mapper finishes, after the text
  // was sent. The kinds column shows how far each one got.
  struct Case {
    std::function<void(Script&)> setup;
    std::string error;
    CliFinishReason stored;
    std::vector<std::string> kinds;
  } cases[] = {
      {[](Script& s) { s.fail_projection = true; }, "filesystem error at ", CliFinishReason::ProcessError, {}},
      {[](Script& s) { s.program = "kelvo-no-such-cli"; }, "spawn failed: kelvo-no-such-cli: No such file or directory",
       CliFinishReason::ProcessError, {"run_started"}},
      {[](Script& s) { s.fail_finish = true; }, "parse error: missing required field: the end", CliFinishReason::StreamError,
       {"run_started", "assistant_text_delta"}},
  };
  // Each case has its own script, store and harness, so records and events of one case cannot be
  // counted in another.
  for (auto& c : cases) {
    auto s = std::make_shared<Script>();
    c.setup(*s);
    auto recording = std::make_shared<RecordingStore>();
    auto h = scripted_harness(s, recording);
    auto events = h->events();
    s->body = "echo text:x";
    CliRequest r;
    r.vendor = kScripted;
    r.workdir = dir.path();
    auto result = testing::run(h->run_headless(std::move(r)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string().rfind(c.error, 0), 0u) << result.error().to_string();
    auto puts = recording->puts();
    // Even a failed run puts twice. The second put closes the record under the same run id, so no
    // entry is left looking unfinished.
    ASSERT_EQ(puts.size(), 2u) << c.error;
    EXPECT_EQ(puts[1].run_id, puts[0].run_id);
    EXPECT_EQ(puts[1].finish_reason, c.stored) << c.error;
    EXPECT_TRUE(puts[1].ended_at) << c.error;
    EXPECT_EQ(kinds(drain_events(events)), c.kinds) << c.error;  // no closing run_finished
  }
}

TEST_F(Headless, ADroppedRunKillsItsProcessAndItsRecordSaysCancelled) {
  TempRoot marks;
  const auto pid_file = marks / "pid";
  // $$ is the shell's process id, and exec keeps it, so the number in the file is also that of the
  // sleep that follows.
  auto running = runtime::spawn(testing::test_pool(),
                                harness->run_headless(request("echo $$ > " + pid_file.string() + "; exec sleep 30")));
  // Waits for the newline and not just for the file, which can exist while still empty; stoi would
  // throw on empty text.
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(pid_file).find('\n') != std::string::npos; }));
  const int pid = std::stoi(testing::read_file(pid_file));
  ASSERT_TRUE(testing::process_running(pid));
  running.abort();
  EXPECT_FALSE(testing::run(running.join()));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(pid); }));
  // The closing put may come after join() has returned, so it is polled for.
  ASSERT_TRUE(testing::eventually([&] { return store->puts().size() == 2; }));
  EXPECT_EQ(store->puts()[1].finish_reason, CliFinishReason::Cancelled);
  EXPECT_TRUE(store->puts()[1].ended_at);
}

TEST_F(Headless, RequestsThatAreRefusedBeforeAnythingHappens) {
  struct Case {
    std::function<void(CliRequest&)> change;
    std::string error;
  } cases[] = {
      {[](CliRequest& r) {
         r.workdir = "/kelvo/missing";
         r.mode = CliMode::Interactive;
       },
       "workdir is missing or not a directory: /kelvo/missing"},
      {[](CliRequest& r) { r.mode = CliMode::Interactive; },
       "invalid request: run() drives headless mode only; use start_interactive() for interactive runs"},
      {[](CliRequest& r) { r.vendor = VendorKind::Cursor; }, "unknown vendor: cursor"},
      {[](CliRequest& r) { r.vendor = VendorKind::other("claude"); }, "unknown vendor: claude"},
      {[](CliRequest& r) { r.isolation = DockerIsolation{"python:3", {}, {}, std::nullopt}; },
       "docker error: no isolator of this harness runs containers; the request for image \"python:3\" was not run on "
       "the host"},
  };
  for (const auto& c : cases) {
    CliRequest r = request("touch ran");
    c.change(r);
    auto result = run(std::move(r));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  // A refusal leaves no trace: no record, no event, and no file from the script's "touch ran".
  EXPECT_TRUE(store->puts().empty());
  EXPECT_TRUE(drain_events(stream).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_TRUE(script->models.empty());  // no command was even built
}

TEST_F(Headless, TheDefaultModelFillsARequestWithoutOne) {
  auto h = scripted_harness(script, nullptr, nullptr, HarnessConfig{"default-m", 16, 512});
  auto events = h->events();
  CliRequest r = request("exit 0");
  // The request is passed as a copy because it is used again below. Its own model stays unset, so
  // the default fills only what the harness works on.
  ASSERT_TRUE(testing::run(h->run_headless(r)));
  r.model = "own";
  ASSERT_TRUE(testing::run(h->run_headless(r)));
  // The models seen when the commands were built: the default for the first run, and the request's
  // own model, which takes precedence, for the second.
  EXPECT_EQ(script->models, (std::vector<std::optional<std::string>>{"default-m", "own"}));
  auto seen = drain_events(events);
  EXPECT_EQ(std::get<events::RunStarted>(seen.front()).model, "default-m");
}

TEST_F(Headless, ARunOutlivesItsHarnessAndTheStreamEndsAfterBoth) {
  TempRoot marks;
  const std::string go = (marks / "go").string();
  auto r = request("while [ ! -e " + go + " ]; do sleep 0.02; done; echo text:late");
  auto running = runtime::spawn(testing::test_pool(), harness->run_headless(std::move(r)));
  // The first put shows that the run is under way, and the missing "go" file keeps it from ending
  // before the harness is released.
  ASSERT_TRUE(testing::eventually([&] { return !store->puts().empty(); }));
  harness.reset();
  testing::write_file(go, "");
  auto result = testing::run(running.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "late");
  std::vector<std::string> seen;
  // recv() gives an empty result once the stream has ended. If anything kept the sending side open
  // after the run and the harness were gone, this loop would not finish.
  for (;;) {
    auto e = testing::run(stream.recv());
    if (!e) break;
    seen.emplace_back(event_kind(*e));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"run_started", "assistant_text_delta", "run_finished"}));
  // The end is lasting: asking again gives an empty result once more.
  EXPECT_FALSE(testing::run(stream.recv()));
}

// Uses the real Claude adapter with a shell script in place of the program. The script prints its
// text only if CLAUDE.md exists in its working folder, so that text in the result proves the
// workspace was written before the start.
TEST(HeadlessVendor, TheClaudeProgramRunsAfterItsWorkspaceWasWritten) {
  TempRoot dir;
  testing::FakeBin bin;
  bin.add("claude",
          "printf '%s|' \"$@\" > args\n"
          "test -f CLAUDE.md && echo '{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"saw CLAUDE.md\"}}}'\n"
          "echo '{\"type\":\"result\",\"result\":\"\",\"is_error\":true}'\n");
  auto h = CodingCliHarness::local_default();
  CliRequest r;
  r.vendor = VendorKind::Claude;
  r.workdir = dir.path();
  r.prompt = "do it";
  r.model = "opus";
  auto result = testing::run(h->run_headless(r));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->final_text, "saw CLAUDE.md");
  // The result line sets is_error, which gives ProcessError although the script exits with 0. Its
  // empty result text leaves the streamed text in place.
  EXPECT_EQ(result->finish_reason, CliFinishReason::ProcessError);
  EXPECT_EQ(result->exit_code, 0);
  // The shell's printf repeats its format for each argument, so every one is followed by a bar,
  // including the last. This fixes both the order of the flags and how they are split.
  EXPECT_EQ(testing::read_file(dir / "args"),
            "-p|do it|--output-format|stream-json|--verbose|--include-partial-messages|--model|opus|");
}

}  // namespace
}  // namespace kelvo::coding_cli
