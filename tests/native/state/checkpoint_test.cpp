/*
 * Checks the in-memory checkpoint store: which snapshots it keeps and in what order, how the
 * latest one is chosen, what a fork copies, and that concurrent writers lose nothing. The tests go
 * through Store, whose plain methods wrap each coroutine call in a task and hand it to run(),
 * which blocks until the task is done on a shared pool. Each test makes its own Store, so no
 * snapshots carry over between them.
 */
#include <thread>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "state/checkpoint.hpp"

namespace kelvo::state {
namespace {

runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-st", 2); }

// Two kinds of failure are kept apart: an error from block_on itself becomes an exception, while
// T, here a Result from the store, is handed back for the caller to examine.
template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// The operations as plain calls; each keeps the store alive for its task.
struct Store {
  std::shared_ptr<InMemoryCheckpointer> impl = std::make_shared<InMemoryCheckpointer>();

  void put(Snapshot s) {
    // The store and the snapshot are passed as parameters because a coroutine keeps its parameters
    // in its own frame, whereas captures would stay behind in the temporary lambda.
    auto r = run([](auto st, Snapshot s) -> Task<Result<void>> { co_return co_await st->put(std::move(s)); }(impl, std::move(s)));
    // ASSERT_TRUE returns from the enclosing function, so a failure leaves put() but not the test
    // that called it.
    ASSERT_TRUE(r);
  }
  std::optional<Snapshot> get(CheckpointKey k) {
    return run([](auto st, CheckpointKey k) -> Task<Result<std::optional<Snapshot>>> {
             co_return co_await st->get(std::move(k));
           }(impl, std::move(k)))
        .value();
  }
  std::optional<Snapshot> latest(std::string wf, std::string r) {
    return run([](auto st, std::string wf, std::string r) -> Task<Result<std::optional<Snapshot>>> {
             co_return co_await st->latest(std::move(wf), std::move(r));
           }(impl, std::move(wf), std::move(r)))
        .value();
  }
  std::vector<CheckpointMeta> list(std::string wf, std::string r) {
    return run([](auto st, std::string wf, std::string r) -> Task<Result<std::vector<CheckpointMeta>>> {
             co_return co_await st->list(std::move(wf), std::move(r));
           }(impl, std::move(wf), std::move(r)))
        .value();
  }
  Result<std::string> fork(CheckpointKey k, Overrides o) {
    return run([](auto st, CheckpointKey k, Overrides o) -> Task<Result<std::string>> {
      co_return co_await st->fork(std::move(k), std::move(o));
    }(impl, std::move(k), std::move(o)));
  }
};

// The timestamp follows from the step, so step 1 carries 101, the value the list() expectation
// uses.
Snapshot snap(std::string run, std::uint64_t step, std::string label, StateValues values = {}) {
  return Snapshot{{"wf", std::move(run), step}, std::move(label), std::move(values), 100 + step};
}

TEST(InMemoryCheckpointer, EqualKeysAreAllKeptInStoringOrder) {
  Store s;
  EXPECT_TRUE(s.impl->is_empty());
  s.put(snap("r", 1, "first"));
  s.put(snap("r", 1, "second"));
  EXPECT_EQ(s.impl->len(), 2u);
  EXPECT_FALSE(s.impl->is_empty());
  // With equal keys get() finds the oldest snapshot, while latest() below prefers the newest.
  EXPECT_EQ(s.get({"wf", "r", 1})->label, "first");
  EXPECT_EQ(s.latest("wf", "r")->label, "second");
  EXPECT_EQ(s.list("wf", "r"), (std::vector<CheckpointMeta>{{"wf", "r", 1, 101}, {"wf", "r", 1, 101}}));
}

TEST(InMemoryCheckpointer, LatestIsTheGreatestSuperStepAndListKeepsStoringOrder) {
  Store s;
  // Step 5 is stored in the middle, so returning either the first or the last stored snapshot
  // would fail.
  for (std::uint64_t step : {1, 5, 3}) s.put(snap("r", step, "s" + std::to_string(step)));
  s.put(snap("other", 9, "other run"));
  // Shares run id "r" but has the greater step 7, so a lookup that ignored the workflow would
  // return it instead of s5.
  Snapshot other_wf = snap("r", 7, "other workflow");
  other_wf.key.workflow_id = "wf2";
  s.put(other_wf);
  EXPECT_EQ(s.latest("wf", "r")->label, "s5");
  std::vector<std::uint64_t> steps;
  for (const auto& m : s.list("wf", "r")) steps.push_back(m.super_step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 5, 3}));
}

TEST(InMemoryCheckpointer, UnknownRunsHaveNothing) {
  Store s;
  s.put(snap("r", 1, "x"));
  EXPECT_TRUE(s.list("wf", "nope").empty());
  EXPECT_FALSE(s.get({"wf", "r", 2}).has_value());
  // Workflow ids are case-sensitive: "WF" does not find the snapshot stored under "wf".
  EXPECT_FALSE(s.get({"WF", "r", 1}).has_value());
  EXPECT_FALSE(s.latest("wf", "nope").has_value());
}

TEST(InMemoryCheckpointer, ForkOfAMissingKeyFailsAndStoresNothing) {
  Store s;
  auto r = s.fork({"wf", "run-x", 4}, {});
  ASSERT_FALSE(r);
  // The message names the source as run id, '#' and step, without the workflow.
  EXPECT_EQ(r.error().display(), "internal: fork: source checkpoint run-x#4 not found");
  EXPECT_EQ(s.impl->len(), 0u);
}

TEST(InMemoryCheckpointer, ForkCopiesIntoANewRunWithOverrides) {
  Store s;
  s.put(snap("src", 3, "orig", {{"a", 0}, {"b", 2}}));
  // Overrides apply in order, so the last one for a name wins: "a" goes from 0 to 1 to 5, "b"
  // keeps its 2 and "c" is added.
  auto forked = s.fork({"wf", "src", 3}, {{"a", 1}, {"c", "new"}, {"a", 5}});
  ASSERT_TRUE(forked) << forked.error().display();
  EXPECT_EQ(forked->rfind("run-", 0), 0u);
  // The new run id is the 4 characters of "run-" and 36 more.
  EXPECT_EQ(forked->size(), 4u + 36u);
  EXPECT_EQ(s.impl->len(), 2u);
  auto copy = s.latest("wf", *forked);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->key, (CheckpointKey{"wf", *forked, 3}));
  EXPECT_EQ(copy->label, "fork-of:src");
  EXPECT_EQ(copy->values, (StateValues{{"a", 5}, {"b", 2}, {"c", "new"}}));
  // The source's timestamp is only 103, so this fails if the fork copies it instead of setting its
  // own.
  EXPECT_GT(copy->timestamp_ms, 1'600'000'000'000u);
  // The source stays as it was.
  auto source = s.get({"wf", "src", 3});
  EXPECT_EQ(source->values, (StateValues{{"a", 0}, {"b", 2}}));
  EXPECT_EQ(source->label, "orig");
  // Two forks of one source are two runs.
  EXPECT_NE(s.fork({"wf", "src", 3}, {}).value(), *forked);
}

TEST(InMemoryCheckpointer, ConcurrentWritersAndReadersLoseNothing) {
  Store s;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes to a run of its own, so right after storing step i the latest step
        // must be i, whatever the other threads do.
        s.put(snap("r" + std::to_string(t), static_cast<std::uint64_t>(i), "x"));
        auto last = s.latest("wf", "r" + std::to_string(t));
        ASSERT_TRUE(last);
        ASSERT_EQ(last->key.super_step, static_cast<std::uint64_t>(i));
      }
    });
  }
  // The totals are read only after every writer has finished: 4 threads of 200 snapshots make 800.
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.impl->len(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s.list("wf", "r" + std::to_string(t)).size(), std::size_t{kEach});
}

}  // namespace
}  // namespace kelvo::state
