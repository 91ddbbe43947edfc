// The mock backend: what its executions answer, its per-sandbox files, forks, snapshots and
// the streamed form of an execution.
#include "sandbox_core/mock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/run_task.hpp"

namespace kelvo::sandbox {
namespace {

using testing::run;

// Copies the characters as raw bytes, without a terminator, to match the file calls' type.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Creates a sandbox through a backend that is destroyed on return, so the handle is used without
// its backend from then on. No limits are set in the spec, which leaves them to the profile's
// defaults.
std::unique_ptr<SandboxHandle> make(SandboxProfile profile, std::optional<std::string> snapshot = std::nullopt) {
  MockBackend backend;
  SandboxSpec spec;
  spec.profile = profile;
  spec.from_snapshot = std::move(snapshot);
  return run(backend.create(std::move(spec))).value();
}

// Fields not named here, such as stdin and the timeout, keep their defaults.
ExecRequest request(Language l, std::string code, std::vector<std::string> deps = {}) {
  ExecRequest r;
  r.language = l;
  r.code = std::move(code);
  r.dependencies = std::move(deps);
  return r;
}

TEST(MockBackend, CreateDescribesTheSandbox) {
  MockBackend backend;
  EXPECT_EQ(backend.name(), "mock");
  EXPECT_TRUE(run(backend.is_available()));
  auto sbx = make(SandboxProfile::RustOnly, "snap-x");
  const SandboxInfo& info = sbx->info();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the id has this prefix.
  EXPECT_EQ(info.id.rfind("sbx-", 0), 0u);
  EXPECT_EQ(info.backend, "mock");
  EXPECT_EQ(info.from_snapshot, std::optional<std::string>("snap-x"));
  // The order is timeout, memory, disk, cpus. These are the defaults of RustOnly; a light profile
  // would get 512 of memory and 1 cpu.
  EXPECT_EQ(info.limits, (SandboxLimits{60, 2048, 2048, 2}));
  EXPECT_EQ(info.boot_ms, 0u);
  EXPECT_EQ(info.profile, SandboxProfile::RustOnly);
}

// The reply is built from the request alone: "print(1)" is 8 bytes and comes with two
// dependencies, so the text says 8 and 2. The code is not interpreted, which is why an empty
// script also succeeds with exit code 0.
TEST(MockExec, DescribesWhatItWasAskedToRun) {
  struct Case {
    ExecRequest req;
    std::string stdout_text;
  };
  const std::vector<Case> cases = {
      {request(Language::Python, "print(1)", {"a", "b"}), "[mock:Python] ran 8 bytes of code with 2 dependency/-ies"},
      {request(Language::Bash, ""), "[mock:Bash] ran 0 bytes of code with 0 dependency/-ies"},
      // Bytes, not characters: one two-byte character counts 2.
      {request(Language::Python, "\xc3\xa9"), "[mock:Python] ran 2 bytes of code with 0 dependency/-ies"},
  };
  auto sbx = make(SandboxProfile::PythonOnly);
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ExecResult r = run(sbx->exec(c.req)).value();
    EXPECT_EQ(r.stdout_text, c.stdout_text);
    EXPECT_EQ(r.stderr_text, "");
    // Compared as an optional, so a missing exit code fails instead of passing for zero.
    EXPECT_EQ(r.exit_code, std::optional<std::int32_t>(0));
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.timed_out);
    // One instant serves as both start and end of a mock execution.
    EXPECT_EQ(r.started_at, r.finished_at);
    EXPECT_EQ(r.exec_id.rfind("exec-", 0), 0u);
    ids.push_back(r.exec_id);
  }
  // Two runs in the same sandbox still get ids of their own.
  EXPECT_NE(ids[0], ids[1]);
}

// PythonOnly runs Python and Bash, which leaves these two to refuse. The refusal comes back as an
// error value, and its text names both the profile and the language.
TEST(MockExec, ProfileRefusesOtherLanguages) {
  auto sbx = make(SandboxProfile::PythonOnly);
  for (Language l : {Language::Js, Language::Rust}) {
    auto r = run(sbx->exec(request(l, "x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SandboxErrorKind::BudgetViolation);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("budget violation: profile PythonOnly cannot run language {}", language_debug(l)));
  }
}

TEST(MockFiles, WriteReadReplaceAndPlainKeys) {
  auto sbx = make(SandboxProfile::PythonOnly);
  ASSERT_TRUE(run(sbx->write_file("a.txt", bytes("one"))));
  EXPECT_EQ(run(sbx->read_file("a.txt")).value(), bytes("one"));
  // The second write replaces the content; appending would read back as "onetwo".
  ASSERT_TRUE(run(sbx->write_file("a.txt", bytes("two"))));
  EXPECT_EQ(run(sbx->read_file("a.txt")).value(), bytes("two"));
  // A path is an exact key, so a leading "./" names a different file that was never written.
  auto missing = run(sbx->read_file("./a.txt"));
  ASSERT_FALSE(missing) << "paths are not normalised";
  EXPECT_EQ(missing.error().kind(), SandboxErrorKind::GuestAgent);
  EXPECT_EQ(missing.error().to_string(), "guest agent error: no such file: ./a.txt");
}

// The order of writes matters: "shared" is written before the fork and must reach the child, while
// the later writes on each side must stay there. A file table shared by both handles would pass
// the first check and fail the last two.
TEST(MockFork, CopiesFilesThenKeepsThemApart) {
  auto parent = make(SandboxProfile::NpmOnly);
  ASSERT_TRUE(run(parent->write_file("shared", bytes("p"))));
  auto child = run(parent->fork()).value();
  EXPECT_NE(child->info().id, parent->info().id);
  // Must hold before the next line looks inside the optional.
  ASSERT_TRUE(child->info().from_snapshot);
  EXPECT_EQ(child->info().from_snapshot->rfind("snap-", 0), 0u);
  // The child takes over its parent's creation time instead of getting a fresh one.
  EXPECT_EQ(child->info().created_at, parent->info().created_at);
  EXPECT_EQ(child->info().limits, parent->info().limits);
  EXPECT_EQ(child->info().profile, SandboxProfile::NpmOnly);
  EXPECT_EQ(run(child->read_file("shared")).value(), bytes("p"));

  ASSERT_TRUE(run(child->write_file("child-only", bytes("c"))));
  ASSERT_TRUE(run(parent->write_file("parent-only", bytes("q"))));
  EXPECT_FALSE(run(parent->read_file("child-only")));
  EXPECT_FALSE(run(child->read_file("parent-only")));
}

// A snapshot yields only a new id. A sandbox created from that id records where it came from but
// starts without files, so "f" is not found there.
TEST(MockSnapshot, IdsRestoreNothing) {
  auto sbx = make(SandboxProfile::PythonOnly);
  ASSERT_TRUE(run(sbx->write_file("f", bytes("x"))));
  std::string a = run(sbx->snapshot()).value();
  std::string b = run(sbx->snapshot()).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("snap-", 0), 0u);
  auto restored = make(SandboxProfile::PythonOnly, a);
  EXPECT_FALSE(run(restored->read_file("f")));
  EXPECT_TRUE(run(sbx->destroy()));
}

TEST(ExecStream, OutputArrivesAfterTheExecutionAsOneChunk) {
  auto sbx = make(SandboxProfile::PythonOnly);
  // Takes the handle by reference, which is sound because run blocks until the task has ended.
  auto task = [](SandboxHandle& h) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    ExecRequest req = request(Language::Python, "x");
    auto stream = co_await h.exec_stream(std::move(req));
    // An unopened stream gives an empty list, so the comparison below fails instead of the loop
    // using a missing stream.
    if (!stream) co_return seen;
    // An empty receive means the queue has closed, which is what ends the loop. More than one
    // chunk would add further "out:" entries and fail the comparison.
    for (;;) {
      auto chunk = co_await stream->stdout_chunks.recv();
      if (!chunk) break;
      seen.push_back("out:" + *chunk);
    }
    // The mock writes nothing to stderr, so this queue closes without delivering even an empty
    // chunk.
    auto err = co_await stream->stderr_chunks.recv();
    seen.push_back(err ? "err:" + *err : "err-closed");
    auto result = co_await stream->result.recv();
    // Five characters cover just "exec-" and leave out the part of the id that changes from run to
    // run.
    seen.push_back(result ? "result:" + result->exec_id.substr(0, 5) : "no-result");
    co_return seen;
  };
  EXPECT_EQ(run(task(*sbx)), (std::vector<std::string>{"out:[mock:Python] ran 1 bytes of code with 0 dependency/-ies",
                                                      "err-closed", "result:exec-"}));

  // A refused language is reported by opening the stream, so the caller gets no queues to drain.
  auto refused = [](SandboxHandle& h) -> Task<std::string> {
    ExecRequest req = request(Language::Rust, "x");
    auto stream = co_await h.exec_stream(std::move(req));
    co_return stream ? std::string("opened") : stream.error().to_string();
  };
  EXPECT_EQ(run(refused(*sbx)), "budget violation: profile PythonOnly cannot run language Rust");
}

// A handle whose execution prints nothing: both queues end at once.
class Silent final : public SandboxHandle {
 public:
  const SandboxInfo& info() const override { return info_; }
  // Sets nothing but the id, leaving both output texts empty. exec_stream is not overridden, so
  // the inherited one is what turns this result into queues.
  Task<Result<ExecResult>> exec(ExecRequest) override {
    ExecResult r;
    r.exec_id = "exec-silent";
    co_return r;
  }
  Task<Result<void>> write_file(std::string, std::vector<std::uint8_t>) override { co_return Result<void>(); }
  Task<Result<std::vector<std::uint8_t>>> read_file(std::string) override { co_return std::vector<std::uint8_t>{}; }
  Task<Result<std::string>> snapshot() override { co_return std::string(); }
  Task<Result<std::unique_ptr<SandboxHandle>>> fork() override { co_return SandboxError::timeout(); }
  Task<Result<void>> destroy() override { co_return Result<void>(); }

 private:
  SandboxInfo info_;
};

// Empty text must close a queue without a chunk, and the result must still arrive after both have
// ended.
TEST(ExecStream, EmptyOutputEndsBothQueuesAtOnce) {
  Silent h;
  auto task = [](SandboxHandle& h) -> Task<std::string> {
    ExecRequest req;
    auto stream = co_await h.exec_stream(std::move(req));
    auto out = co_await stream->stdout_chunks.recv();
    auto err = co_await stream->stderr_chunks.recv();
    auto result = co_await stream->result.recv();
    co_return fmt::format("{} {} {}", out ? "chunk" : "ended", err ? "chunk" : "ended",
                          result ? result->exec_id : "none");
  };
  EXPECT_EQ(run(task(h)), "ended ended exec-silent");
}

}  // namespace
}  // namespace kelvo::sandbox
