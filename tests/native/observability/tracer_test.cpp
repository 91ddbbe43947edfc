/*
 * Checks how a recorded run tree is written out: as indented text, as JSON lines, as LangSmith
 * records, and into a file. Most tests build a RunTreeBuilder by hand with fixed ids and times,
 * flush a tracer over it, and compare what reached the sink. Flushing reads the tree without using
 * it up, so one tree can serve several flushes, even at the same time. The FileSinkTest cases work
 * on real files in a directory of their own and cover what the sink does with earlier content, bad
 * paths and parallel writers.
 */
#include "observability/tracer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "observability/file_sink.hpp"
#include "support.hpp"

namespace kelvo::observability {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// R is the root with children A and B, A has children A1 and A2, and X hangs under A1. The depth
// and the two children of A make the printed order differ from the JSON lines order.
RunTreeBuilderPtr sample_tree() {
  auto b = std::make_shared<RunTreeBuilder>();
  b->record(event(turn(), "R", std::nullopt, 100));
  // A second event for R moves its end to 150, so R lasts 150 - 100 = 50 ms; the runs with a
  // single event last 0 ms.
  b->record(event(turn(), "R", std::nullopt, 150));
  b->record(event(turn(), "A", "R", 110));
  b->record(event(turn(), "A1", "A", 120));
  b->record(event(streamed(), "A2", "A", 130));  // never ends
  b->record(event(turn(), "X", "A1", 140));
  b->record(event(events::HarnessIteration{"h", 2, "s", 1}, "B", "R", 160));
  return b;
}

// Values that are not strings come back as JSON text, so a null field reads as "null".
std::string field(const std::string& line, const char* key) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  const auto& f = (*v)[key];
  return f.is_string() ? f.get<std::string>() : json::dump(f);
}

// Fails the n-th write (0-based) with an Internal error; keeps the lines before it.
class FailingSink final : public TracerSink {
 public:
  explicit FailingSink(std::size_t fail_at) : fail_at_(fail_at) {}
  std::vector<std::string> lines;
  Task<Result<void>> write(std::string line) override {
    // The number of kept lines doubles as the write counter. A refused line is not kept, so once
    // the limit is reached later writes fail as well.
    if (lines.size() == fail_at_) co_return AgentError::internal("sink full");
    lines.push_back(std::move(line));
    co_return Result<void>{};
  }

 private:
  std::size_t fail_at_;
};

TEST(StdoutTracer, PrintsEachRunIndentedUnderItsParent) {
  auto b = sample_tree();
  // Depth first, with siblings in the order they were recorded: A, then A1 with X below it, then
  // A2, then B.
  EXPECT_THAT(StdoutTracer::render(*b),
              ElementsAre("- agent:a1 [Agent] 50 ms\n", "  - agent:a1 [Agent] 0 ms\n", "    - agent:a1 [Agent] 0 ms\n",
                          "      - agent:a1 [Agent] 0 ms\n", "    - tool-call-stream:t#0 [Tool] 0 ms\n",
                          "  - harness:h#2 [Harness] 0 ms\n"));
  EXPECT_TRUE(StdoutTracer::render(RunTreeBuilder()).empty());
}

TEST(StdoutTracer, FlushWritesToTheProcessStandardOutput) {
  StdoutTracer tracer(sample_tree());
  ::testing::internal::CaptureStdout();
  Result<void> r = run(tracer.flush());
  // Fetching the captured text also puts the real standard output back, so it comes before the
  // checks that may print.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r);
  EXPECT_THAT(out, StartsWith("- agent:a1 [Agent] 50 ms\n  - agent:a1 [Agent] 0 ms\n"));

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(StdoutTracer(std::make_shared<RunTreeBuilder>()).flush()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(StdoutTracer, AClosedPipeEndsThePrintoutWithoutEndingTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  // Empties the buffer while it still leads to the real output; otherwise text left by the test
  // framework would go into the broken pipe.
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // Writing to a pipe with no reader raises SIGPIPE, whose default action ends the process. The
  // flush has to survive that and still report success.
  Result<void> r = run(StdoutTracer(sample_tree()).flush());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_TRUE(r);  // and the process is still here to say so
}

TEST(JsonlTracer, WritesRootsThenEachChildFollowedByItsStackedDescendants) {
  auto sink = std::make_shared<InMemorySink>();
  JsonlTracer tracer(sample_tree(), sink);
  ASSERT_TRUE(run(tracer.flush()));
  std::vector<std::string> order;
  for (const auto& line : sink->lines()) order.push_back(field(line, "run_id"));
  // R comes first, then its children in order. Below A the descendants are taken from a stack, so
  // A2, pushed last, comes out before A1, and X follows A1.
  EXPECT_THAT(order, ElementsAre("R", "A", "A2", "A1", "X", "B"));
  EXPECT_EQ(field(sink->lines()[2], "ended_at_ms"), "null");

  // Nothing is consumed: a second flush writes every run again.
  ASSERT_TRUE(run(tracer.flush()));
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 12u);
  // Six runs per flush make twelve lines, and the second six must equal the first.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            std::vector<std::string>(lines.begin() + 6, lines.end()));
}

TEST(JsonlTracer, TheFirstFailingWriteEndsTheFlushWithItsError) {
  // Write 0 succeeds and write 1 fails, so one line is kept and the other runs are not attempted.
  auto sink = std::make_shared<FailingSink>(1);
  auto b = sample_tree();
  JsonlTracer tracer(b, sink);
  Result<void> r = run(tracer.flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: sink full");
  EXPECT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(b->snapshot().size(), 6u);
}

TEST(Tracers, AnEmptyTreeWritesNothing) {
  auto b = std::make_shared<RunTreeBuilder>();
  auto sink = std::make_shared<InMemorySink>();
  EXPECT_TRUE(run(JsonlTracer(b, sink).flush()));
  auto [ls, ls_sink] = LangSmithTracer::with_memory_sink("p", b);
  EXPECT_TRUE(run(ls->flush()));
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_TRUE(ls_sink->lines().empty());
}

TEST(LangSmithTracer, WritesOneSortedRecordPerRunWithChainForOtherKinds) {
  auto b = std::make_shared<RunTreeBuilder>();
  // p0 gets no event of its own; being named as parent here is enough to give it a third record.
  b->record(event(events::HarnessIteration{"h", 1, "s", 5}, "h1", "p0", 10, {"t"}));
  b->record(event(events::ToolInvoked{"calc", 0, 0, true}, "t1", "h1", 20));
  auto [tracer, sink] = LangSmithTracer::with_memory_sink("proj", b);
  ASSERT_TRUE(run(tracer->flush()));
  auto lines = sink->lines();
  // Sorting takes the write order out of the comparison. Records begin with end_time_ms, so 10
  // sorts before 20 and both before null.
  std::sort(lines.begin(), lines.end());
  // One literal below needs the js delimiter, because the parenthesis and quote after "(parent"
  // would end a plain raw string.
  EXPECT_THAT(lines,
              ElementsAre(R"({"end_time_ms":10,"error":null,"id":"h1","name":"harness:h#1","parent_run_id":"p0",)"
                          R"("project":"proj","run_type":"chain","start_time_ms":10,"tags":["t"]})",
                          R"({"end_time_ms":20,"error":null,"id":"t1","name":"tool:calc","parent_run_id":"h1",)"
                          R"("project":"proj","run_type":"tool","start_time_ms":20,"tags":[]})",
                          R"js({"end_time_ms":null,"error":null,"id":"p0","name":"(parent)","parent_run_id":null,)js"
                          R"("project":"proj","run_type":"chain","start_time_ms":10,"tags":[]})"));
  EXPECT_EQ(lang_smith_run_type(RunKind::Llm), "llm");
  EXPECT_EQ(lang_smith_run_type(RunKind::Agent), "chain");
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() /
          ("kelvo-file-sink-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // getline also returns a last line that has no newline, so a torn tail counts as a line.
  static std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path dir;
};

TEST_F(FileSinkTest, AppendsEachLineWithANewlineAndNeverTruncates) {
  const auto path = (dir / "trace.jsonl").string();
  { std::ofstream(path) << "kept\n"; }
  FileSink sink(path);
  ASSERT_TRUE(run(sink.write("one")));
  ASSERT_TRUE(run(sink.write("two")));
  EXPECT_THAT(read_lines(path), ElementsAre("kept", "one", "two"));
}

TEST_F(FileSinkTest, AMissingDirectoryFailsTheOpenAndAnEmptyTreeTouchesNothing) {
  const auto path = (dir / "missing" / "trace.jsonl").string();
  FileSink sink(path);
  // Building the sink on a missing directory raises nothing; the failure shows up at the first
  // write.
  Result<void> r = run(sink.write("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: file sink open: No such file or directory (os error 2)");

  // With no runs there is no write, so the same bad path does no harm and the flush succeeds.
  EXPECT_TRUE(run(JsonlTracer(std::make_shared<RunTreeBuilder>(), std::make_shared<FileSink>(path)).flush()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileSinkTest, ALineAfterATornOneStartsFreshAndANulInThePathOpensNothing) {
  const auto path = (dir / "trace.jsonl").string();
  { std::ofstream(path) << "{\"whole\":1}\n{\"to"; }
  // The seeded file ends in the middle of a record with no newline, so the sink has to start a new
  // line first. Otherwise the good record would be glued to the torn one and both would be
  // unreadable.
  ASSERT_TRUE(run(FileSink(path).write("{\"next\":2}")));
  EXPECT_THAT(read_lines(path), ElementsAre("{\"whole\":1}", "{\"to", "{\"next\":2}"));

  // The length 3 is given because a plain C string would stop at the leading NUL. Cut at that NUL,
  // the path would name trace.jsonl itself, so the unchanged line count below shows that nothing
  // was appended there.
  Result<void> r = run(FileSink(path + std::string("\0.x", 3)).write("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: file sink open: file name contained an unexpected NUL byte");
  EXPECT_EQ(read_lines(path).size(), 3u);
}

// Many flushes of one tracer at once: every line of the file is one whole record, and the
// file holds each run once per flush.
TEST_F(FileSinkTest, ConcurrentFlushesNeverTearOrInterleaveLines) {
  auto b = std::make_shared<RunTreeBuilder>();
  const std::string big(3000, 'x');  // records longer than one pipe-sized write
  for (int i = 0; i < 20; ++i) {
    b->record(event(events::ToolInvoked{big + std::to_string(i), 0, 0, true}, "run-" + std::to_string(i)));
  }
  const auto path = (dir / "trace.jsonl").string();
  // The threads share one tracer and one sink, so their writes compete for the same file.
  JsonlTracer tracer(b, std::make_shared<FileSink>(path));

  constexpr int kFlushes = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kFlushes; ++t) {
    threads.emplace_back([&] {
      if (!runtime::block_on(pool(), tracer.flush()).value()) failures.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::map<std::string, int> per_run;
  for (const auto& line : read_lines(path)) {
    auto v = json::parse(line);
    // Two records mixed into one line, or one split over two, would fail to parse here.
    ASSERT_TRUE(v) << "torn line: " << line.substr(0, 80);
    per_run[(*v)["run_id"].get<std::string>()] += 1;
  }
  ASSERT_EQ(per_run.size(), 20u);
  // 20 runs times 6 flushes is 120 lines; counting per run also catches a lost line made up for by
  // a doubled one.
  for (const auto& [id, n] : per_run) EXPECT_EQ(n, kFlushes) << id;
}

}  // namespace
}  // namespace kelvo::observability
