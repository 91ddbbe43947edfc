/*
 * Checks interval expressions, the scheduler held in memory and the YAML files that store its
 * entries. An expression such as `every:5m` is parsed to seconds, registering an entry turns them
 * into a due time in milliseconds, and fire_due_at returns the enabled entries that are due and
 * moves each one on by its interval. The firing tests pass clock times in as plain numbers, so
 * they need no sleeping. The file tests write entries with scaffold_cron or by hand and read a
 * whole folder back with load_crons.
 */
#include "host/cron.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "host/error.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::TempRoot;
using testing::write_file;

// The result is in seconds whatever the unit: `every:2h` gives 2 * 3600 = 7200. A plus sign before
// the count is accepted, and a count may run past the next unit, so `every:90s` stays 90.
TEST(CronExpression, IntervalsInSeconds) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"every:30s", 30}, {"every:5m", 300}, {"every:2h", 7200}, {"every:1d", 86400},
      {"every:+5m", 300}, {"every:90s", 90},
  };
  for (const auto& [expr, secs] : cases) {
    auto r = parse_expression(expr);
    ASSERT_TRUE(r) << expr << ": " << r.error().to_string();
    EXPECT_EQ(*r, secs) << expr;
  }
}

TEST(CronExpression, RefusalsNameTheExpression) {
  // The last character is the unit and the count is what stands before it, with the count judged
  // first. So `every:5` loses its `5` to the unit and is left with no number, and `every:xy` fails
  // on `x` before `y` is refused as a unit. The two-byte letter comes back whole in the message,
  // so the cut falls between characters and not between bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"every:0s", "scheduler error: interval must be > 0 in `every:0s`"},
      {"every:5", "scheduler error: invalid number in `every:5`"},
      {"every:", "scheduler error: invalid number in `every:`"},
      {"every:s", "scheduler error: invalid number in `every:s`"},
      {"every:-5m", "scheduler error: invalid number in `every:-5m`"},
      {"every: 5m", "scheduler error: invalid number in `every: 5m`"},
      {"every:+m", "scheduler error: invalid number in `every:+m`"},
      {"every:xy", "scheduler error: invalid number in `every:xy`"},
      {"every:5x", "scheduler error: unsupported unit `x` in `every:5x` (use s/m/h/d)"},
      {"every:5M", "scheduler error: unsupported unit `M` in `every:5M` (use s/m/h/d)"},
      {"every:5\xC3\xA9", "scheduler error: unsupported unit `\xC3\xA9` in `every:5\xC3\xA9` (use s/m/h/d)"},
      {"Every:5m", "scheduler error: unsupported expression `Every:5m` (expected `every:Ns`/`m`/`h`/`d`)"},
      {"5m", "scheduler error: unsupported expression `5m` (expected `every:Ns`/`m`/`h`/`d`)"},
      {"every:99999999999999999999s", "scheduler error: invalid number in `every:99999999999999999999s`"},
  };
  for (const auto& [expr, text] : cases) {
    auto r = parse_expression(expr);
    ASSERT_FALSE(r) << expr;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Scheduler);
    EXPECT_EQ(r.error().to_string(), text);
  }
}

TEST(CronExpression, ACountWhoseSecondsWrapIsRefused) {
  // 2^64 / 86400 rounded up: fits 64 bits as a count, not as seconds.
  const std::string days = "every:" + std::to_string(std::numeric_limits<std::uint64_t>::max() / 86400 + 1) + "d";
  // The count is 213503982334602. Times 86400 it would wrap to 61184 seconds, a believable
  // interval of about 17 hours, so the overflow has to be caught before multiplying.
  auto r = parse_expression(days);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "scheduler error: interval too large in `" + days + "`");
  // Seconds that fit but whose milliseconds do not: parse gives them, register refuses.
  const std::string secs = "every:" + std::to_string(std::numeric_limits<std::uint64_t>::max() / 10) + "s";
  ASSERT_TRUE(parse_expression(secs));
  Scheduler s;
  auto reg = s.register_entry(CronEntry{"big", secs, "x", nullptr, true});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().to_string(), "scheduler error: interval too large in `" + secs + "`");
  // A refused entry must not be stored: the list stays empty.
  EXPECT_TRUE(s.list().empty());
}

TEST(Scheduler, FiresOnceWhenDueAndCountsFromTheFiring) {
  Scheduler s;
  const std::uint64_t t = 1'000'000;
  auto due = s.register_entry_at(CronEntry{"tick", "every:1m", {{"tool", "ping"}}, {{"n", 1}}, true}, t);
  ASSERT_TRUE(due);
  // The expression counts seconds and the clock milliseconds, so one minute is 60 * 1000 added to
  // the registration time.
  EXPECT_EQ(*due, t + 60000);
  EXPECT_TRUE(s.fire_due_at(t + 59999).empty());
  // Overdue by several intervals: one firing, next one an interval after it.
  auto fired = s.fire_due_at(t + 200000);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].cron_id, "tick");
  EXPECT_EQ(fired[0].fired_at_ms, t + 200000);
  EXPECT_EQ(fired[0].call, (json::Value{{"tool", "ping"}}));
  EXPECT_EQ(fired[0].input, (json::Value{{"n", 1}}));
  // Counted from the firing, the next due time is 200000 + 60000 = 260000 after t. Counted from
  // the missed slots it would have been 240000, and this call would fire. The due time itself
  // already counts as due, as the next line shows.
  EXPECT_TRUE(s.fire_due_at(t + 259999).empty());
  EXPECT_EQ(s.fire_due_at(t + 260000).size(), 1u);
}

TEST(Scheduler, DisabledEntriesNeverFireReplacedEntriesRestart) {
  Scheduler s;
  ASSERT_TRUE(s.register_entry_at(CronEntry{"off", "every:1s", "x", nullptr, false}, 0));
  ASSERT_TRUE(s.register_entry_at(CronEntry{"on", "every:1s", "y", nullptr, true}, 0));
  // Both intervals are long past at this time, so the enabled flag alone keeps `off` from firing.
  auto fired = s.fire_due_at(10'000'000);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].cron_id, "on");

  // Registering a known id replaces its entry, and the due time starts again from the time given.
  // Had the old one been kept, 10001000 after the firing above, the check just before 23600000
  // would fire.
  auto again = s.register_entry_at(CronEntry{"on", "every:1h", "z", nullptr, true}, 20'000'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 20'000'000u + 3'600'000u);
  ASSERT_EQ(s.list().size(), 2u);
  EXPECT_TRUE(s.fire_due_at(20'000'000 + 3'599'999).empty());

  // The result of remove tells whether there was an entry to take out; an unknown id is no error.
  EXPECT_TRUE(s.remove("on"));
  EXPECT_FALSE(s.remove("on"));
  EXPECT_FALSE(s.remove("never"));
  ASSERT_EQ(s.list().size(), 1u);
  EXPECT_EQ(s.list()[0].id, "off");
}

TEST(Scheduler, ABadExpressionLeavesTheSchedulerUnchanged) {
  Scheduler s;
  ASSERT_TRUE(s.register_entry(CronEntry{"a", "every:5m", "x", nullptr, true}));
  // The id is already taken, so this would be a replacement. The expression has to be parsed
  // before the stored entry is touched, or the failure would lose the old one.
  auto r = s.register_entry(CronEntry{"a", "hourly", "y", nullptr, true});
  ASSERT_FALSE(r);
  ASSERT_EQ(s.list().size(), 1u);
  EXPECT_EQ(s.list()[0].expression, "every:5m");
}

TEST(Scheduler, DueTimesNearTheLimitStopThereInsteadOfWrapping) {
  Scheduler s;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  auto due = s.register_entry_at(CronEntry{"far", "every:1d", "x", nullptr, true}, max - 10);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, max);
  // Unchecked, max - 10 plus the 86400000 ms of a day would wrap to 86399989. That lies far in the
  // past at max - 5, so the entry would fire here at once.
  EXPECT_TRUE(s.fire_due_at(max - 5).empty());
}

TEST(Scheduler, ConcurrentCallersSeeWholeUpdates) {
  Scheduler s;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(s.register_entry_at(CronEntry{"c" + std::to_string(i), "every:1s", i, nullptr, true}, 0));
  std::atomic<std::size_t> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The first firing at 5000 moves an entry's due time from 1000 to 6000, so a later caller at
    // 5000 finds nothing. The sum is 100 if finding an entry due and moving it on happen as one
    // step; otherwise two threads could both take it.
    threads.emplace_back([&] {
      // All calls read the same clock, so each entry fires exactly once among them.
      fired += s.fire_due_at(5000).size();
    });
  }
  // The threads use the scheduler and the counter by reference, so they must end before the total
  // is read and before either goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(fired.load(), 100u);
}

TEST(CronFiles, ScaffoldThenLoadGivesTheEntryBack) {
  TempRoot root;
  const auto dir = root.path() / "nested" / "crons";
  auto file = scaffold_cron(dir, "nightly", "every:1d", json::Value{{"tool", "report"}, {"args", {1, 2}}});
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, dir / "nightly.yaml");
  // The file is compared byte for byte. The keys of the call come out sorted, `args` before
  // `tool`, although they were given the other way round, and the missing folders were created on
  // the way.
  EXPECT_EQ(testing::read_file(*file),
            "id: nightly\nexpression: every:1d\ncall:\n  args:\n    - 1\n    - 2\n  tool: report\ninput: {}\nenabled: true\n");
  auto loaded = load_crons(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 1u);
  const CronEntry& e = loaded->front();
  EXPECT_EQ(e.id, "nightly");
  EXPECT_EQ(e.input, json::Value::object());
  EXPECT_TRUE(e.enabled);
}

TEST(CronFiles, ValuesThatYamlWouldMisreadAreQuoted) {
  TempRoot root;
  // An expression holding a newline and a mapping-looking call must not add keys.
  auto file = scaffold_cron(root.path(), "weird", "every:5m\nenabled: false", "true");
  ASSERT_TRUE(file) << file.error().to_string();
  auto loaded = load_crons(root.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 1u);
  // This text is no valid interval, yet it is written and loaded back unchanged: the expression is
  // judged when an entry is registered, not here.
  EXPECT_EQ(loaded->front().expression, "every:5m\nenabled: false");
  // Without quotes in the file this would load as the boolean true, which is not equal to the
  // string.
  EXPECT_EQ(loaded->front().call, json::Value("true"));
  EXPECT_TRUE(loaded->front().enabled);
}

TEST(CronFiles, IdsThatAreNotPlainNamesAreRefused) {
  TempRoot root;
  // The id becomes the file name, so a slash or a dot name would lead out of the folder:
  // `../escape` would end up as escape.yaml beside `crons`.
  for (const char* id : {"..", ".", "", "a/b", "../escape"}) {
    auto r = scaffold_cron(root.path() / "crons", id, "every:1m", nullptr);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Scheduler) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "escape.yaml"));
}

TEST(CronFiles, LoadReadsOnlyYamlFilesSortedById) {
  TempRoot root;
  const auto dir = root.path() / "crons";
  // File names and ids sort in opposite ways, `z.yaml` holding alpha and `a.yml` beta, so the
  // order checked below can come from the ids alone.
  write_file(dir / "z.yaml", "id: alpha\nexpression: every:1m\ncall: a\n");
  write_file(dir / "a.yml", "id: beta\nexpression: every:1m\ncall: b\ninput: [1]\nenabled: false\n");
  // The extension is matched by case. This content lacks the required fields, so reading it would
  // fail the whole load.
  write_file(dir / "c.YAML", "not: read\n");
  write_file(dir / "notes.txt", "nothing");
  auto loaded = load_crons(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "alpha");
  // Left out of the file, input is null and enabled is true.
  EXPECT_TRUE((*loaded)[0].input.is_null());
  EXPECT_TRUE((*loaded)[0].enabled);
  EXPECT_EQ((*loaded)[1].id, "beta");
  EXPECT_FALSE((*loaded)[1].enabled);

  // A folder that does not exist holds no crons; it is not an error.
  auto missing = load_crons(root.path() / "absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(CronFiles, OneBadFileFailsTheWholeLoad) {
  const std::pair<const char*, const char*> cases[] = {
      {"id: a\nexpression: every:1m\n", "missing field `call`"},
      {"id: a\nid: b\nexpression: every:1m\ncall: x\n", "duplicate field `id`"},
      {"", "invalid type"},
      {"- a\n", "invalid type"},
      {"id: a\nexpression: every:1m\ncall: x\n---\nid: b\n", "more than one document"},
  };
  for (const auto& [text, fragment] : cases) {
    TempRoot root;
    // The valid neighbour shows that the load returns no partial list, and the path checked below
    // that the bad file is the one blamed.
    write_file(root.path() / "good.yaml", "id: g\nexpression: every:1m\ncall: x\n");
    write_file(root.path() / "bad.yaml", text);
    auto r = load_crons(root.path());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Yaml) << text;
    EXPECT_EQ(r.error().path(), root.path() / "bad.yaml");
    EXPECT_NE(r.error().to_string().find(fragment), std::string::npos) << r.error().to_string();
  }
}

// A folder with a cron file's name, and a byte that can never occur in UTF-8, both fail while the
// text is read, before any YAML is parsed; hence Io and not Yaml.
TEST(CronFiles, UnreadableCronFilesAreIoErrorsNamingTheFile) {
  for (bool folder : {true, false}) {
    TempRoot root;
    const auto bad = root.path() / "bad.yaml";
    if (folder) {
      std::filesystem::create_directories(bad);
    } else {
      write_file(bad, "id: \xff\n");
    }
    auto r = load_crons(root.path());
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Io);
    EXPECT_EQ(r.error().path(), bad);
  }
}

}  // namespace
}  // namespace kelvo::host
