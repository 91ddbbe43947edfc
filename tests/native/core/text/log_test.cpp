/*
 * Exercises log filtering and the path of an event from the logging call to a capturing sink. The
 * filter test parses directive strings and asks whether a level and target pass. The capture tests
 * create a CaptureSink first, log while it is alive, then read back its records. A counting
 * formatter shows whether field values were turned into text, and the last test logs from several
 * threads into one sink.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// Counts runs of the Expensive formatter. It lives as long as the process, so the test that reads
// it resets it first.
std::atomic<int> g_formatted{0};

struct Expensive {};

}  // namespace

template <>
struct fmt::formatter<Expensive> : fmt::formatter<std::string_view> {
  // The method is const, so the count goes to the global counter instead of a member; parsing is
  // inherited from the string_view formatter.
  auto format(const Expensive&, fmt::format_context& ctx) const {
    ++g_formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace kelvo::log {
namespace {

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool allowed;
  };
  // A target matches a directive when it is equal or continues with "::". The name ending in
  // "corex" does neither, so it falls back to the plain "warn" and its Debug event is refused.
  const Case cases[] = {
      {"", Level::Error, "x", false},
      {"info", Level::Info, "x::y", true},
      {"info", Level::Debug, "x::y", false},
      {"INFO", Level::Warn, "x", true},
      {"off", Level::Error, "x", false},
      {"warn,kelvo_agents_stt_remote_core=debug", Level::Debug, "kelvo_agents_stt_remote_core::retry_", true},
      {"warn,kelvo_agents_stt_remote_core=debug", Level::Debug, "kelvo_agents_stt_remote_core", true},
      {"warn,kelvo_agents_stt_remote_core=debug", Level::Debug, "kelvo_agents_stt_remote_corex", false},
      {"warn,kelvo_agents_stt_remote_core=debug", Level::Info, "other", false},
      {"warn,kelvo_agents_stt_remote_core=debug", Level::Warn, "other", true},
      {"a=trace,a::b=error", Level::Debug, "a::b::c", false},  // the longest match wins
      {"a=trace,a::b=error", Level::Debug, "a::c", true},
      {"a", Level::Trace, "a::x", true},                        // a bare target enables everything
      {"a", Level::Error, "b", false},
      {" a = debug , info ", Level::Debug, "a", true},
      {"a=bogus", Level::Error, "a", false},                    // unknown level: directive ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).allows(c.level, c.target), c.allowed)
        << c.spec << " / " << level_name(c.level) << " / " << c.target;
  }
  // The maximum is the most verbose level that some directive lets through, here Debug, although
  // targets other than x stop at Warn.
  EXPECT_EQ(Filter::parse("warn,x=debug").max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("").max_level(), Level::Off);
}

TEST(LogCapture, RecordsLevelTargetMessageAndFields) {
  CaptureSink sink;
  warn("kelvo_agents_channel_harness::outbound", "outbound failed", "channel", std::string("c1"), "error",
       "boom");
  // Each value type has its own text form. The float must print as 0.1; widened to double first,
  // it would show its rounding error as extra digits.
  event(Level::Debug, "kelvo_agents_stt_remote_core::retry_", "stt retry: transient error, backing off", "attempt",
        2, "backoff_ms", std::uint64_t{250}, "ok", false, "ratio", 1.5, "f", 0.1f);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);

  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "kelvo_agents_channel_harness::outbound");
  EXPECT_EQ(records[0].message, "outbound failed");
  EXPECT_EQ(records[0].fields, (std::vector<Field>{{"channel", "c1"}, {"error", "boom"}}));

  EXPECT_EQ(records[1].level, Level::Debug);
  // The lookup returns a null pointer for an absent name, so this fatal check guards the
  // dereference below.
  ASSERT_NE(records[1].field("attempt"), nullptr);
  EXPECT_EQ(*records[1].field("attempt"), "2");
  EXPECT_EQ(*records[1].field("backoff_ms"), "250");
  EXPECT_EQ(*records[1].field("ok"), "false");
  EXPECT_EQ(*records[1].field("ratio"), "1.5");
  EXPECT_EQ(*records[1].field("f"), "0.1");
  EXPECT_EQ(records[1].field("missing"), nullptr);

  sink.clear();
  EXPECT_TRUE(sink.records().empty());
}

TEST(LogCapture, LevelLimitNestingAndLifetime) {
  CaptureSink outer;
  {
    // Both sinks are alive here and each applies its own limit: this one keeps just "two", while
    // the outer one gets "one" and "two".
    CaptureSink warnings(Level::Warn);
    info("t", "one");
    error("t", "two");
    EXPECT_EQ(warnings.records().size(), 1u);
    EXPECT_EQ(warnings.records()[0].message, "two");
  }
  // The inner sink is gone by now, and the outer one must go on receiving, which makes "three" its
  // third record.
  trace("t", "three");
  const auto all = outer.records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].message, "three");
  EXPECT_TRUE(enabled(Level::Trace, "t"));
}

TEST(LogCapture, DisabledEventsFormatNothing) {
  // The checks below need a process where nothing listens, which a filter set through the
  // environment could change.
  if (std::getenv("KELVO_LOG") != nullptr) GTEST_SKIP() << "KELVO_LOG is set";
  g_formatted = 0;
  // No sink exists yet in this test, so even Error is disabled.
  EXPECT_FALSE(enabled(Level::Error, "t"));
  error("t", "nobody listens", "value", Expensive{});
  EXPECT_EQ(g_formatted.load(), 0);

  CaptureSink sink(Level::Info);
  debug("t", "too verbose", "value", Expensive{});
  EXPECT_EQ(g_formatted.load(), 0);
  info("t", "heard", "value", Expensive{});
  // Exactly one run: the refused debug call added none, and reading the record afterwards uses the
  // stored text.
  EXPECT_EQ(g_formatted.load(), 1);
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(*sink.records()[0].field("value"), "expensive");
}

TEST(LogCapture, ConcurrentEventsAreAllRecorded) {
  CaptureSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads
    // still run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("t", "tick", "thread", t, "i", i);
    });
  }
  // Joining first guarantees that all 4 x 200 events have been sent before the records are read.
  for (auto& th : threads) th.join();
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 800u);
  std::vector<int> per_thread(4, 0);
  // Counting per thread also catches a lost event of one thread that a duplicate from another
  // would hide in the total.
  for (const auto& r : records) ++per_thread[std::stoi(*r.field("thread"))];
  EXPECT_EQ(per_thread, (std::vector<int>{200, 200, 200, 200}));
}

}  // namespace
}  // namespace kelvo::log
