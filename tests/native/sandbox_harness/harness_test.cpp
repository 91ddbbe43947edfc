// The sandbox harness: the live cap, backend selection, events of each operation, the one-shot
// run, failures of the backend, the warm pool, and what cancellation leaves behind.
#include "sandbox_harness/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/drain.hpp"
#include "../support/run_task.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"
#include "scripted_backend.hpp"

namespace kelvo::sandbox {
namespace {

using kelvo::testing::run;
using kelvo::testing::test_pool;
using testing::Script;
using testing::ScriptedBackend;

// The harness and the test share `script`, so flags set later still steer the backend. The options
// are positional: event channel capacity first, then the live cap. `.value()` expects creation to
// succeed, so the refused zero capacity is tested on create_harness directly.
std::shared_ptr<SandboxHarness> harness_with(std::shared_ptr<Script> script, SandboxHarnessOptions options = {}) {
  return SandboxHarness::create_harness(std::make_shared<ScriptedBackend>(std::move(script)),
                                        std::make_shared<BestFitScheduler>(), options)
      .value();
}

// The default selection, BackendAuto, is accepted whatever name the backend reports, so tests that
// are not about selection need not name one.
SandboxSpec spec_of(SandboxProfile p, SandboxBackendSel sel = BackendAuto{}) {
  SandboxSpec s;
  s.profile = p;
  s.backend = std::move(sel);
  return s;
}

// The default code is one byte long, and the one-shot test relies on it when it expects "ran 1
// bytes" in the output.
ExecRequest request(Language l, std::string code = "x") {
  ExecRequest r;
  r.language = l;
  r.code = std::move(code);
  return r;
}

using kelvo::testing::drain;
using kelvo::testing::kinds;

TEST(LiveCap, RefusesBeyondTheLimitUntilOneIsDestroyed) {
  auto h = harness_with(std::make_shared<Script>(), {256, 2, 4});
  auto a = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  auto b = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  auto third = run(h->create(spec_of(SandboxProfile::PythonOnly)));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "budget violation: max concurrent sandboxes (2) reached");
  // A fork needs a slot of its own, so at the cap it is refused with the same text as a create.
  auto fork = run(h->fork(a.id));
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().to_string(), "budget violation: max concurrent sandboxes (2) reached");
  // The one-shot run is never counted.
  EXPECT_TRUE(run(h->run(request(Language::Bash), std::nullopt)));
  // The refused create, the refused fork and the one-shot run must all leave the count at the two
  // sandboxes made first.
  EXPECT_EQ(h->live_count(), 2u);
  ASSERT_TRUE(run(h->destroy(b.id)));
  EXPECT_TRUE(run(h->create(spec_of(SandboxProfile::PythonOnly))));
}

// Forty tasks race for five slots. Checking the cap and taking a slot must act as one step: if two
// tasks could both read a count of 4 before either raised it, six sandboxes would be made.
TEST(LiveCap, ConcurrentCreatesNeverExceedIt) {
  auto h = harness_with(std::make_shared<Script>(), {256, 5, 4});
  std::vector<runtime::JoinHandle<Result<SandboxInfo>>> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(runtime::spawn(test_pool(), h->create(spec_of(SandboxProfile::NpmOnly))));
  int made = 0;
  // Two results are nested here: the outer one says whether the task finished, the inner one
  // whether the create was granted. A refusal is therefore counted as 0, not treated as a failed
  // join.
  for (auto& t : tasks) made += t.join_blocking().value() ? 1 : 0;
  // Exactly five, not merely at most five: nothing is destroyed during the race, so no slot is
  // freed and none may go unused.
  EXPECT_EQ(made, 5);
  EXPECT_EQ(h->live_count(), 5u);
}

TEST(BackendSelection, OnlyAutoAndTheBackendsOwnNamePass) {
  auto h = SandboxHarness::local_default();
  EXPECT_EQ(h->backend_name(), "mock");
  // Each selection is paired with whether a backend named "mock" should accept it. Docker appears
  // with and without an image because the image must not affect the answer.
  const std::vector<std::pair<SandboxBackendSel, bool>> cases = {
      {BackendAuto{}, true},          {BackendMock{}, true},
      {BackendDocker{}, false},       {BackendDocker{"img"}, false},
      {BackendFirecracker{}, false},  {BackendRemote{"grpc://x"}, false},
  };
  for (const auto& [sel, ok] : cases) {
    auto r = run(h->create(spec_of(SandboxProfile::PythonOnly, sel)));
    EXPECT_EQ(static_cast<bool>(r), ok) << backend_sel_debug(sel);
    if (!ok) {
      EXPECT_EQ(r.error().to_string(),
                "not supported by this backend: requested sandbox backend is not available on this harness");
    }
  }
  // Two of the six cases succeed, Auto and Mock, and their sandboxes stay live. With the 62 made
  // next they fill the default cap of 64.
  EXPECT_EQ(h->live_count(), 2u);
  // The refused attempts left no counted slot behind: 62 more fit, then the cap.
  for (int i = 0; i < 62; ++i) ASSERT_TRUE(run(h->create(spec_of(SandboxProfile::PythonOnly))));
  EXPECT_FALSE(run(h->create(spec_of(SandboxProfile::PythonOnly))));

  // The same backend class now reports "docker". Docker passes and Mock is refused, which shows
  // that selection compares the reported name and ignores the image.
  auto script = std::make_shared<Script>();
  script->name = "docker";
  auto docker = harness_with(script);
  EXPECT_TRUE(run(docker->create(spec_of(SandboxProfile::PythonOnly, BackendDocker{"any-image"}))));
  EXPECT_FALSE(run(docker->create(spec_of(SandboxProfile::PythonOnly, BackendMock{}))));
}

TEST(Events, CreateExecForkDestroyInOrder) {
  auto h = SandboxHarness::local_default();
  auto rx = h->subscribe();
  auto info = run(h->create(spec_of(SandboxProfile::RustOnly))).value();
  EXPECT_EQ(info.limits, (SandboxLimits{60, 2048, 2048, 2}));
  auto out = run(h->exec(info.id, request(Language::Rust))).value();
  // A RustOnly sandbox refuses Python, but only after exec_started has gone out, so subscribers
  // see exec_started followed by exec_error. The one-shot run differs: it refuses a mismatched
  // profile before publishing anything.
  auto refused = run(h->exec(info.id, request(Language::Python)));
  ASSERT_FALSE(refused);
  auto child = run(h->fork(info.id)).value();
  EXPECT_EQ(h->live_count(), 2u);
  ASSERT_TRUE(run(h->destroy(child.id)));
  EXPECT_EQ(h->live_count(), 1u);

  // The receiver holds events until they are read, so one drain at the end yields the whole
  // sequence. Indexes 1 and 2 are the Rust execution, 3 and 4 the refused one, 5 the fork and 6
  // the destroy.
  auto events = drain(rx);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"created", "exec_started", "exec_ended", "exec_started",
                                                     "exec_error", "forked", "destroyed"}));
  // Comparing the whole object also catches added or missing fields, which the single-field checks
  // below would not. The doubled braces are fmt escapes for literal ones.
  EXPECT_EQ(events[0], json::parse(fmt::format(R"({{"kind":"created","id":"{}","profile":"rust_only","boot_ms":0}})",
                                               info.id))
                           .value());
  EXPECT_EQ(events[1]["language"], "rust");
  EXPECT_EQ(events[2]["exec_id"], out.exec_id);
  EXPECT_EQ(events[2]["exit_code"], 0);
  EXPECT_EQ(events[4]["error"], "budget violation: profile RustOnly cannot run language Python");
  EXPECT_EQ(events[5]["parent"], info.id);
  EXPECT_EQ(events[5]["child"], child.id);
  // The child must record the snapshot it was forked from, and the event must carry that same
  // value.
  EXPECT_EQ(events[5]["snapshot"], *child.from_snapshot);
  // A forked event names its sandboxes as parent and child, so a consumer that filters on "id"
  // will not match it.
  EXPECT_FALSE(events[5].contains("id"));
  EXPECT_EQ(events[6]["id"], child.id);
}

TEST(UnknownIds, FailWithTheIdAndPublishNothing) {
  auto h = SandboxHarness::local_default();
  // Subscribing before the calls matters: a later receiver would miss an event published by one of
  // them, and the emptiness check would prove nothing.
  auto rx = h->subscribe();
  const std::string id = "sbx-nope";
  const std::string text = "sandbox not found: sbx-nope";
  EXPECT_EQ(run(h->exec(id, request(Language::Bash))).error().to_string(), text);
  EXPECT_EQ(run(h->snapshot(id)).error().to_string(), text);
  EXPECT_EQ(run(h->fork(id)).error().to_string(), text);
  EXPECT_EQ(run(h->destroy(id)).error().to_string(), text);
  EXPECT_TRUE(drain(rx).empty());
  // A plain lookup answers an unknown id with null, where the operations above return an error.
  EXPECT_EQ(h->get(id), nullptr);
}

TEST(Destroy, TwiceFailsTheSecondTime) {
  auto h = SandboxHarness::local_default();
  auto info = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  EXPECT_NE(h->get(info.id), nullptr);
  ASSERT_TRUE(run(h->destroy(info.id)));
  EXPECT_EQ(h->live_count(), 0u);
  // The first destroy removed the entry, so the second meets an unknown id and reports NotFound
  // instead of succeeding silently.
  auto again = run(h->destroy(info.id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SandboxErrorKind::NotFound);
}

TEST(OneShotRun, ProvisionsRunsAndDestroysUncounted) {
  auto script = std::make_shared<Script>();
  auto h = harness_with(script);
  auto rx = h->subscribe();
  auto out = run(h->run(request(Language::Js), std::nullopt)).value();
  // The text comes from the mock, so the request really passed through the scripted handle to the
  // wrapped one.
  EXPECT_EQ(out.stdout_text, "[mock:Js] ran 1 bytes of code with 0 dependency/-ies");
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(script->destroys.load(), 1);
  auto events = drain(rx);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"created", "exec_started", "exec_ended", "destroyed"}));
  // No profile was passed, so this one was chosen from the language: Js leads to npm_only.
  EXPECT_EQ(events[0]["profile"], "npm_only");
  // Equal ids show that the sandbox destroyed is the one this run created.
  EXPECT_EQ(events[3]["id"], events[0]["id"]);

  // A profile that cannot run the language: nothing is created, nothing published.
  auto refused = run(h->run(request(Language::Rust), SandboxProfile::PythonOnly));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "budget violation: profile PythonOnly cannot run language Rust");
  // Still 1 from the first run: the mismatch is found before the backend is asked for a sandbox.
  EXPECT_EQ(script->creates.load(), 1);
  EXPECT_TRUE(drain(rx).empty());

  // A failed execution still destroys, and publishes exec_error then destroyed.
  script->fail_exec = true;
  auto failed = run(h->run(request(Language::Bash), std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(kinds(drain(rx)), (std::vector<std::string>{"created", "exec_started", "exec_error", "destroyed"}));
  // One destroy for each run that got a sandbox: the first and the failed one. The refused run
  // adds none.
  EXPECT_EQ(script->destroys.load(), 2);
}

TEST(BackendFailures, RestoreTheCountAndPublishWhatTheyShould) {
  auto script = std::make_shared<Script>();
  auto h = harness_with(script, {256, 2, 4});
  auto rx = h->subscribe();

  script->fail_create = true;
  EXPECT_EQ(run(h->create(spec_of(SandboxProfile::PythonOnly))).error().to_string(), "backend error: create failed");
  script->fail_create = false;
  auto a = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();

  // One of two slots is in use, so the cap cannot be what refuses this fork; the error has to come
  // from the backend.
  script->fail_fork = true;
  EXPECT_EQ(run(h->fork(a.id)).error().to_string(), "backend error: fork failed");
  script->fail_fork = false;
  // Neither failure kept a slot: exactly one more fits.
  auto b = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  // `a` and `b` now hold both slots. If this create passed, a failure above would have lowered the
  // count once too often.
  EXPECT_FALSE(run(h->create(spec_of(SandboxProfile::PythonOnly))));
  EXPECT_EQ(kinds(drain(rx)), (std::vector<std::string>{"created", "created"})) << "failures publish nothing";

  script->fail_destroy = true;
  EXPECT_EQ(run(h->destroy(b.id)).error().to_string(), "backend error: destroy failed");
  // The count drops from 2 to 1 although the backend reported an error. Otherwise a sandbox that
  // cannot be destroyed would hold its slot for good.
  EXPECT_EQ(h->live_count(), 1u) << "removed even though the backend failed";
  EXPECT_EQ(h->get(b.id), nullptr);
  EXPECT_TRUE(drain(rx).empty()) << "no destroyed event";
  script->fail_destroy = false;
  // `a` and this one make two, the cap. The create would be refused if `b` were still counted.
  EXPECT_TRUE(run(h->create(spec_of(SandboxProfile::PythonOnly)))) << "and uncounted";
}

TEST(WarmPool, BoundedFifoPerProfile) {
  WarmPool pool(4);
  std::vector<bool> kept;
  // The fifth put is refused and nothing is evicted to make room, so the takes below still begin
  // with snap-0.
  for (int i = 0; i < 5; ++i) kept.push_back(pool.put(SandboxProfile::RustOnly, "snap-" + std::to_string(i)));
  EXPECT_EQ(kept, (std::vector<bool>{true, true, true, true, false}));
  // Four RustOnly snapshots are held, yet a take for another profile finds none: profiles do not
  // share entries.
  EXPECT_FALSE(pool.take(SandboxProfile::PythonOnly));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.take(SandboxProfile::RustOnly), "snap-" + std::to_string(i));
  EXPECT_FALSE(pool.take(SandboxProfile::RustOnly));

  // Zero is a valid size here, unlike the event channel's capacity, and gives a pool that keeps
  // nothing.
  WarmPool none(0);
  EXPECT_FALSE(none.put(SandboxProfile::FullStack, "snap-x"));
  EXPECT_FALSE(none.take(SandboxProfile::FullStack));
}

TEST(Subscribers, SeeOnlyLaterEventsAndCloseWithTheHarness) {
  auto h = SandboxHarness::local_default();
  auto early = h->subscribe();
  auto info = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  auto late = h->subscribe();
  EXPECT_EQ(kinds(drain(early)), (std::vector<std::string>{"created"}));
  EXPECT_TRUE(drain(late).empty());
  // The test holds its only reference here, so the reset ends the harness and the sending side
  // with it. A receiver that outlives it must then be told the channel is closed.
  h.reset();
  EXPECT_EQ(late.try_recv().error().code, runtime::runtime_errc::closed);
}

TEST(Capacity, ZeroIsRefused) {
  // The first option is the event channel capacity. Zero comes back as an error result, so a
  // caller has to check it before using the harness.
  auto made = SandboxHarness::create_harness(std::make_shared<MockBackend>(), std::make_shared<BestFitScheduler>(),
                                             {0, 64, 4});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "broadcast channel capacity cannot be zero");
}

// Spawns `task`, waits until the backend hangs in it, and cancels it.
template <class T>
void cancel_once_hung(Script& script, Task<T> task) {
  // The task runs on the pool, which leaves this thread free to wait and then abort it.
  auto handle = runtime::spawn(test_pool(), std::move(task));
  // Aborting before the backend is reached would cancel too early and test nothing. A promise
  // hands out its future only once, so a Script can serve a single call of this helper.
  ASSERT_EQ(script.hung.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  handle.abort();
  auto outcome = handle.join_blocking();
  EXPECT_FALSE(outcome);
}

// The events published until `want` arrived or a 30 s hang guard passed, for clean-ups that run
// as tasks of their own.
std::vector<json::Value> events_until(runtime::broadcast::Receiver<SandboxEvent>& rx, std::size_t want) {
  std::vector<json::Value> events;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // May return more than `want` events, since one drain can take several. Callers compare the full
  // list, so a surplus event that has arrived fails the test.
  while (events.size() < want && std::chrono::steady_clock::now() < deadline) {
    auto more = drain(rx);
    events.insert(events.end(), more.begin(), more.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return events;
}

TEST(Cancellation, CreateGivesItsSlotBack) {
  auto script = std::make_shared<Script>();
  script->hang_create = true;
  auto h = harness_with(script, {256, 1, 4});
  // With a cap of 1 the hung create holds the only slot, so the create below succeeds only if
  // cancellation gave that slot back.
  cancel_once_hung(*script, h->create(spec_of(SandboxProfile::PythonOnly)));
  script->hang_create = false;
  EXPECT_TRUE(run(h->create(spec_of(SandboxProfile::PythonOnly)))) << "the cancelled create kept its slot";
}

TEST(Cancellation, ForkGivesItsSlotBack) {
  auto script = std::make_shared<Script>();
  auto h = harness_with(script, {256, 2, 4});
  auto parent = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  // Set after the parent exists. The parent holds one of two slots and the hung fork the other, so
  // a leaked slot would make the second fork fail.
  script->hang_fork = true;
  cancel_once_hung(*script, h->fork(parent.id));
  script->hang_fork = false;
  EXPECT_TRUE(run(h->fork(parent.id))) << "the cancelled fork kept its slot";
  EXPECT_EQ(h->live_count(), 2u);
}

TEST(Cancellation, RunStillDestroysItsSandbox) {
  auto script = std::make_shared<Script>();
  // The hang comes after the sandbox was created, so there is something to clean up when the run
  // is cancelled.
  script->hang_exec = true;
  auto h = harness_with(script);
  auto rx = h->subscribe();
  cancel_once_hung(*script, h->run(request(Language::Bash), std::nullopt));
  // The clean-up runs as a task of its own: wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (script->destroys.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(script->destroys.load(), 1);
  // The execution was cut off, so neither exec_ended nor exec_error appears. The destroy counter
  // rises before the backend answers, so the destroyed event may come a little later and is waited
  // for separately.
  EXPECT_EQ(kinds(events_until(rx, 3)), (std::vector<std::string>{"created", "exec_started", "destroyed"}));
}

TEST(PendingSandbox, AnUnclaimedSandboxIsDestroyedAndGivesItsSlotBack) {
  auto script = std::make_shared<Script>();
  auto h = harness_with(script, {256, 1, 4});
  auto rx = h->subscribe();
  auto info = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  { PendingSandbox pending(h, info.id, test_pool().executor()); }
  auto events = events_until(rx, 2);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"created", "destroyed"}));
  EXPECT_EQ(events.at(1).at("id"), info.id);
  // Read straight after the destroyed event arrives, so this holds only if the count is lowered
  // before that event is published.
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(script->destroys.load(), 1);
  EXPECT_TRUE(run(h->create(spec_of(SandboxProfile::PythonOnly)))) << "the unclaimed sandbox kept its slot";
}

TEST(PendingSandbox, AClaimedOrMovedFromOneUndoesNothing) {
  auto script = std::make_shared<Script>();
  auto h = harness_with(script);
  auto first = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  auto second = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  {
    PendingSandbox claimed(h, first.id, test_pool().executor());
    claimed.claim();
    PendingSandbox moved(h, second.id, test_pool().executor());
    // After the move, `moved` still runs its destructor at the end of the block. Since `kept` is
    // claimed, a destroy of `second` could only come from the moved-from object.
    PendingSandbox kept(std::move(moved));
    kept.claim();
  }
  // A destroy would be a task of its own: give one the time to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h->live_count(), 2u);
  EXPECT_EQ(script->destroys.load(), 0);
}

TEST(PendingSandbox, ASandboxDestroyedMeanwhileIsLeftAlone) {
  auto script = std::make_shared<Script>();
  auto h = harness_with(script, {256, 2, 4});
  auto info = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  auto other = run(h->create(spec_of(SandboxProfile::PythonOnly))).value();
  auto rx = h->subscribe();
  {
    PendingSandbox pending(h, info.id, test_pool().executor());
    // The sandbox goes while `pending` still holds its id, so the destructor at the end of the
    // block acts on an id that no longer exists.
    EXPECT_TRUE(run(h->destroy(info.id)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The receiver was opened after both creates, so the explicit destroy is the single event
  // expected. A second one would mean the destructor had published as well.
  EXPECT_EQ(kinds(drain(rx)), (std::vector<std::string>{"destroyed"}));
  EXPECT_TRUE(h->get(other.id)) << "the wrong sandbox went";
  EXPECT_EQ(script->destroys.load(), 1);
  // One place is free, not two.
  EXPECT_TRUE(run(h->create(spec_of(SandboxProfile::PythonOnly))));
  // `other` and the create just above fill the cap of 2. A slot returned twice would leave room
  // for this one.
  EXPECT_FALSE(run(h->create(spec_of(SandboxProfile::PythonOnly)))) << "the slot was given back twice";
}

}  // namespace
}  // namespace kelvo::sandbox
