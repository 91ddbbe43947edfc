#include "host/event_log.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::read_file;
using testing::TempRoot;
using testing::write_file;

TEST(EventLog, EmitWritesFixedKeyOrderAndReadsBack) {
  TempRoot dir;
  EventLog log(dir.path() / "deep" / "er" / "events.jsonl");  // folders do not exist yet
  json::Value payload = json::Value::parse(R"({"b":1,"a":"é"})");
  ASSERT_TRUE(log.emit({5, "turn", std::nullopt, payload}));
  ASSERT_TRUE(log.emit({6, "reply", "a1", nullptr}));
  EXPECT_EQ(read_file(log.path()),
            "{\"ts_ms\":5,\"kind\":\"turn\",\"agent_id\":null,\"payload\":{\"a\":\"é\",\"b\":1}}\n"
            "{\"ts_ms\":6,\"kind\":\"reply\",\"agent_id\":\"a1\",\"payload\":null}\n");
  auto all = log.read_all();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ts_ms, 5u);
  EXPECT_EQ((*all)[0].agent_id, std::nullopt);
  EXPECT_EQ((*all)[0].payload, payload);
  EXPECT_EQ((*all)[1].agent_id, "a1");
  EXPECT_TRUE((*all)[1].payload.is_null());
}

TEST(EventLog, MissingFileOrFolderReadsEmpty) {
  TempRoot dir;
  EXPECT_TRUE(EventLog(dir.path() / "none.jsonl").read_all()->empty());
  EXPECT_TRUE(EventLog(dir.path()).read_all()->empty());
}

TEST(EventLog, ReadsToleratedLineShapes) {
  TempRoot dir;
  const auto p = dir.path() / "e.jsonl";
  write_file(p,
             "{\"ts_ms\":1,\"kind\":\"a\",\"payload\":{}}\r\n"  // CRLF, agent_id missing
             "\n   \n\t\n"                                      // blank and white-space lines
             "{\"payload\":2,\"kind\":\"b\",\"ts_ms\":2,\"extra\":true,\"agent_id\":\"x\"}\n"
             "[3,\"c\",null,[1]]");  // array form, no final line feed
  auto all = EventLog(p).read_all();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].agent_id, "x");
  EXPECT_EQ((*all)[2].kind, "c");
  EXPECT_EQ((*all)[2].payload, json::Value::parse("[1]"));
}

TEST(EventLog, BadLineFailsWholeReadNamingItsLine) {
  struct Case {
    const char* third_line;
    const char* message_part;
  };
  const Case cases[] = {
      {"{\"ts_ms\":3,\"kind\":\"c\",\"payl", "at line 3"},  // torn last line
      {"not json", "at line 3"},
      {"{\"ts_ms\":-1,\"kind\":\"c\",\"payload\":1}", "at line 3"},
      {"{\"ts_ms\":1.5,\"kind\":\"c\",\"payload\":1}", "at line 3"},
      {"{\"ts_ms\":1,\"kind\":\"c\"}", "missing field `payload`"},
      {"{\"ts_ms\":1,\"kind\":\"c\",\"kind\":\"d\",\"payload\":1}", "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    TempRoot dir;
    const auto p = dir.path() / "e.jsonl";
    write_file(p, std::string("{\"ts_ms\":1,\"kind\":\"a\",\"payload\":1}\n\n") + c.third_line);
    auto all = EventLog(p).read_all();
    ASSERT_FALSE(all) << c.third_line;
    const std::string text = all.error().to_string();
    EXPECT_EQ(text.rfind("json error at " + p.string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
  }
}

TEST(EventLog, InvalidUtf8IsAnIoError) {
  TempRoot dir;
  const auto p = dir.path() / "e.jsonl";
  write_file(p, "{\"ts_ms\":1,\"kind\":\"\xff\",\"payload\":1}\n");
  auto all = EventLog(p).read_all();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().to_string(), "io error at " + p.string() + ": stream did not contain valid UTF-8");
}

TEST(EventLog, EmitFailuresNameThePathAndWriteNothing) {
  TempRoot dir;
  write_file(dir.path() / "file", "x");
  auto r = EventLog(dir.path() / "file" / "e.jsonl").emit({1, "k", std::nullopt, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("io error at " + (dir.path() / "file").string() + ": ", 0), 0u);

  auto nul = EventLog(dir.path() / std::string("a\0b.jsonl", 9)).emit({1, "k", std::nullopt, 1});
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().to_string().find("file name contained an unexpected NUL byte"), std::string::npos);

  const auto p = dir.path() / "e.jsonl";
  auto bad = EventLog(p).emit({1, "\xff", std::nullopt, 1});  // not UTF-8: cannot be JSON
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("json error at " + p.string() + ": ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(p));
}

// A writer killed mid-line leaves a fragment without its line feed: the next record goes on
// a line of its own, whole. The fragment still fails the read (a bad line fails the whole
// log), and once it is taken out every record reads back.
TEST(EventLog, ARecordAfterATornLineStartsOnItsOwnLine) {
  TempRoot dir;
  const auto p = dir.path() / "e.jsonl";
  const std::string good = "{\"ts_ms\":1,\"kind\":\"a\",\"agent_id\":null,\"payload\":1}\n";
  const std::string torn = "{\"ts_ms\":2,\"kind\":\"b\",\"agent_id\":null,\"pay";
  write_file(p, good + torn);
  ASSERT_TRUE(EventLog(p).emit({3, "c", std::nullopt, 3}));
  const std::string added = "{\"ts_ms\":3,\"kind\":\"c\",\"agent_id\":null,\"payload\":3}\n";
  EXPECT_EQ(read_file(p), good + torn + "\n" + added);

  auto refused = EventLog(p).read_all();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HostErrorKind::Json);

  write_file(p, good + added);
  auto all = EventLog(p).read_all();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].kind, "c");

  // A complete last record that only lacks its line feed is kept as it is.
  write_file(p, good.substr(0, good.size() - 1));
  ASSERT_TRUE(EventLog(p).emit({3, "c", std::nullopt, 3}));
  EXPECT_EQ(read_file(p), good + added);
}

// Separate log objects share no lock: only the single O_APPEND write keeps lines whole.
TEST(EventLog, ConcurrentWritersNeverInterleave) {
  TempRoot dir;
  const auto p = dir.path() / "e.jsonl";
  constexpr int kThreads = 8, kEach = 200;
  const std::string big(3000, 'x');  // lines larger than a pipe-sized chunk
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EventLog log(p);
      for (int i = 0; i < kEach; ++i) {
        json::Value payload = {{"t", t}, {"i", i}, {"pad", big}};
        ASSERT_TRUE(log.emit({1, "w", std::nullopt, payload}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = EventLog(p).read_all();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), std::size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& rec : *all) {  // each writer's lines stay in its own order
    const int t = rec.payload["t"].get<int>();
    EXPECT_EQ(rec.payload["i"].get<int>(), next[t]++);
  }
}

}  // namespace
}  // namespace kelvo::host
