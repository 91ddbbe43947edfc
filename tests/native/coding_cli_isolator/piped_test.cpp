// Children with pipes, run for real through /bin/sh.
#include <csignal>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "coding_cli_isolator/child.hpp"
#include "coding_cli_isolator/local_isolator.hpp"
#include "../support/cli_fixtures.hpp"
#include "../support/run_task.hpp"

namespace kelvo::coding_cli {
namespace {

using kelvo::testing::TempRoot;

CliCommand sh(const std::string& script, std::filesystem::path cwd = "/") {
  return CliCommand("sh", std::move(cwd)).arg("-c").arg(script);
}

SpawnOptions capture(bool out = true, bool err = true) {
  SpawnOptions o;
  o.capture_stdout = out;
  o.capture_stderr = err;
  return o;
}

// Throws because ASSERT macros need a function returning void; an uncaught exception still fails
// the test. The isolator is gone on return, so the process handle has to work without it.
ProcessPtr spawn(CliCommand cmd, SpawnOptions options = capture()) {
  LocalIsolator iso;
  auto r = testing::run(iso.spawn(std::move(cmd), options));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Ends when the channel closes, not when output pauses, so it blocks for as long as the stream
// stays open.
std::vector<std::string> drain(ChunkReceiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = testing::run(rx.recv());
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

TEST(PipedSpawn, OutputArrivesOneLinePerChunkAndTheLastLineMayLackItsNewline) {
  auto p = spawn(sh("printf 'a\\nb'; printf 'oops\\n' >&2"));
  auto out = p->take_output();
  auto err = p->take_stderr();
  ASSERT_TRUE(out && err);
  // Each stream is handed over once; a second request comes back empty.
  EXPECT_FALSE(p->take_output());
  EXPECT_FALSE(p->take_stderr());
  EXPECT_EQ(drain(*out), (std::vector<std::string>{"a\n", "b"}));
  EXPECT_EQ(drain(*err), (std::vector<std::string>{"oops\n"}));
  auto exit = testing::run(p->wait());
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ProcessExit{0, true}));
  EXPECT_FALSE(p->is_pty());
}

TEST(PipedSpawn, LinesThatAreNotUtf8GoOnAsTheirBytes) {
  // The reader of the stream decides what such a line means; nothing after it is lost.
  auto p = spawn(sh("printf '{}\\n\\377\\n{}\\n'"));
  auto out = p->take_output();
  // Octal 377 is the byte 0xff, which cannot occur in UTF-8. It must come through unchanged, with
  // the line after it intact.
  EXPECT_EQ(drain(*out), (std::vector<std::string>{"{}\n", "\xff\n", "{}\n"}));
  EXPECT_TRUE(testing::run(p->wait())->success);
}

TEST(PipedSpawn, UncapturedStreamsGoToTheNullDevice) {
  auto p = spawn(sh("echo out; echo err >&2; exit 3"), capture(false, false));
  EXPECT_FALSE(p->take_output());
  EXPECT_FALSE(p->take_stderr());
  EXPECT_EQ(*testing::run(p->wait()), (ProcessExit{3, false}));
}

TEST(PipedSpawn, InputIsWrittenUnchangedAndDroppingTheSenderEndsIt) {
  // od prints each byte in a column four wide, so "x y" becomes three spaces and x, four spaces
  // for the blank, then three spaces and y. An added newline would show up as a further \n column.
  auto p = spawn(sh("od -An -c"));
  auto in = p->take_input();
  ASSERT_TRUE(in);
  EXPECT_FALSE(p->take_input());
  ASSERT_TRUE(testing::run(in->send("x y")));
  // od holds its short output back until its input ends. With the sender still open, the drain
  // below would never return.
  in.reset();
  auto out = p->take_output();
  auto lines = drain(*out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "   x       y\n");  // no newline was added
  EXPECT_TRUE(testing::run(p->wait())->success);
}

TEST(PipedSpawn, KillEndsTheChildWithCodeMinusOneAndTheExitIsKept) {
  auto p = spawn(sh("sleep 30"));
  ASSERT_TRUE(testing::run(p->kill()));
  auto first = testing::run(p->wait());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ProcessExit{-1, false}));
  // The child can be reaped just once, so the second wait has to answer from the stored exit.
  EXPECT_EQ(*testing::run(p->wait()), *first);
  EXPECT_TRUE(testing::run(p->kill()));  // waited for already: nothing to do
}

TEST(PipedSpawn, EnvironmentIsLaidOverTheInheritedOneAndTheWorkingDirectoryIsSet) {
  TempRoot dir;
  testing::ScopedEnv inherited("KELVO_CLI_INHERITED", "kept");
  testing::ScopedEnv replaced("KELVO_CLI_REPLACED", "old");
  CliCommand cmd = sh("echo \"$KELVO_CLI_INHERITED $KELVO_CLI_REPLACED $KELVO_CLI_ADDED\"; pwd", dir.path());
  cmd.env = {{"KELVO_CLI_REPLACED", "new"}, {"KELVO_CLI_ADDED", "added"}};
  SpawnOptions options = capture();
  options.timeout = std::chrono::milliseconds(1);  // not applied by this isolator
  auto p = spawn(std::move(cmd), options);
  auto out = p->take_output();
  EXPECT_EQ(drain(*out), (std::vector<std::string>{"kept new added\n", std::filesystem::canonical(dir.path()).string() + "\n"}));
  EXPECT_TRUE(testing::run(p->wait())->success);
}

TEST(PipedSpawn, FailuresAndRefusals) {
  LocalIsolator iso;
  auto missing = testing::run(iso.spawn(CliCommand("kelvo-no-such-program", "/"), capture()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "spawn failed: kelvo-no-such-program: No such file or directory");
  EXPECT_EQ(missing.error().kind(), IsolatorError::Kind::Spawn);

  auto bad_dir = testing::run(iso.spawn(sh("true", "/kelvo/no/such/dir"), capture()));
  ASSERT_FALSE(bad_dir);
  // The missing thing is the folder, yet the message names the program: a bad working directory is
  // reported in the same form as a program that is not there.
  EXPECT_EQ(bad_dir.error().to_string(), "spawn failed: sh: No such file or directory");

  auto p = spawn(sh("true"));
  auto resized = testing::run(p->resize(100, 40));
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().to_string(), "not supported in this isolator: resize on piped stdin process");
  EXPECT_EQ(iso.name(), "local");
}

// The descriptors of this process that a child may inherit: those opened without
// close-on-exec by whoever started the test.
std::set<std::string> inheritable_fds() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    const int fd = std::stoi(name);
    // A descriptor closed since it was listed gives -1 here and is left out.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(name);
  }
  return out;
}

TEST(PipedSpawn, TheChildHoldsNoDescriptorOfOursBeyondItsStandardStreams) {
  // Pipes and terminals of other children of ours, open while this one starts, must not
  // reach it: a terminal held by an unrelated process would never see its end.
  const auto allowed = inheritable_fds();
  LocalIsolator iso;
  // One terminal child and one piped child stay alive, so this process holds both kinds of
  // descriptor while ls starts.
  CliCommand terminal = CliCommand("sleep", "/").arg("30");
  terminal.pty = true;
  auto pty_child = testing::run(iso.spawn(std::move(terminal), SpawnOptions{}));
  auto piped_child = testing::run(iso.spawn(CliCommand("sleep", "/").arg("30"), capture()));
  ASSERT_TRUE(pty_child && piped_child);
  // Started without a shell in between, so the descriptors listed are those of the spawned process
  // itself.
  auto p = spawn(CliCommand("ls", "/").arg("-l").arg("/proc/self/fd"));
  auto out = p->take_output();
  std::vector<std::string> foreign;
  for (auto& line : drain(*out)) {
    auto arrow = line.find(" -> ");
    // Skips lines that describe no link, such as the "total 0" heading.
    if (arrow == std::string::npos) continue;
    // For a line ending in "5 -> pipe:[123]" plus a newline, the target starts 4 after the arrow's
    // leading space, and taking 5 off the length drops the newline as well. The descriptor is the
    // word just before the arrow, here 5.
    const std::string target = line.substr(arrow + 4, line.size() - arrow - 5);
    const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    // The /proc/ exception covers the folder that ls itself has open while it lists it.
    if (fd == "0" || fd == "1" || fd == "2" || allowed.count(fd) || target.rfind("/proc/", 0) == 0) continue;
    foreign.push_back(fd + " -> " + target);
  }
  EXPECT_TRUE(testing::run(p->wait())->success);
  EXPECT_TRUE(foreign.empty()) << ::testing::PrintToString(foreign);
  for (auto* child : {&*pty_child, &*piped_child}) {
    (void)testing::run((*child)->kill());
    (void)testing::run((*child)->wait());
  }
}

TEST(PipedSpawn, ChildrenStartWithSigpipeAtItsDefault) {
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, so unless the spawn resets it the child would
  // start with SIGPIPE ignored, as it is here.
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGPIPE, &ignore, &before);
  auto p = spawn(sh("grep SigIgn /proc/self/status"));
  auto out = p->take_output();
  auto lines = drain(*out);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // The label "SigIgn:" holds none of the characters searched for, so the first match is the first
  // digit of the mask.
  const unsigned long mask = std::stoul(lines[0].substr(lines[0].find_first_of("0123456789abcdef")), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12, or 0x1000, must be
  // clear.
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0ul) << lines[0];
}

TEST(PipedSpawn, WaitsReapOnlyTheirOwnChild) {
  pid_t other = ::fork();
  if (other == 0) {
    ::_exit(7);
  }
  ASSERT_TRUE(testing::eventually([&] {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie for the waitpid below. With WNOHANG the call also
    // returns 0 when nothing has ended yet, which is why si_pid is compared too.
    return ::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == other;
  }));
  auto p = spawn(sh("exit 0"));
  EXPECT_TRUE(testing::run(p->wait())->success);
  int status = 0;
  // Had the wait on p collected just any ended child, this one would be gone and waitpid would
  // return -1.
  EXPECT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(PipedSpawn, ADroppedProcessIsNeitherKilledNorLeftAsAZombie) {
  TempRoot dir;
  // The sleep keeps the child running past the reset below. The marker then shows that it was not
  // killed, and the vanished pid that somebody reaped it.
  auto p = spawn(sh("sleep 0.3; echo done > " + (dir / "marker").string()), capture(false, false));
  const int pid = p->pid();
  p.reset();
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "marker"); }));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(pid); }));
}

TEST(ProgramFound, AnswersWhetherWhichFindsTheProgram) {
  EXPECT_TRUE(testing::run(program_found("sh")));
  EXPECT_FALSE(testing::run(program_found("kelvo-no-such-program")));
  testing::TempRoot empty;
  // sh was found a moment ago, so this also shows that the answer follows the current PATH and is
  // not remembered.
  testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(testing::run(program_found("sh")));
}

// A process forked while another thread was starting a child (holding the lock that
// serialises starts) has no such thread: it must still be able to start children.
TEST(PipedSpawn, AProcessForkedDuringAnotherStartCanStartChildren) {
  std::promise<void> holding;
  std::promise<void> release;
  // The thread takes the spawn lock, reports that it has it and keeps it until release is set,
  // which happens after the fork.
  std::thread starter([&, released = release.get_future()] {
    std::lock_guard lock(detail::spawn_lock());
    holding.set_value();
    released.wait();
  });
  // Without this wait the fork could come before the lock is taken, and the test would pass
  // without trying anything.
  holding.get_future().wait();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a child that hangs is ended instead of the test run
    // In this copy of the process the thread that held the lock does not exist, so a lock simply
    // copied in its held state would block here until the alarm ends the process.
    auto p = spawn(sh("exit 7"), capture(false, false));
    auto exit = testing::run(p->wait());
    ::_exit(exit && exit->code == 7 ? 0 : 1);
  }
  release.set_value();
  starter.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by the alarm did not exit normally, so WIFEXITED is false and a hang counts as a
  // failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace kelvo::coding_cli
