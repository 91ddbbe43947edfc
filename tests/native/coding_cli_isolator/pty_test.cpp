// Children under a pseudo-terminal.
#include <gtest/gtest.h>

#include "coding_cli_isolator/local_isolator.hpp"
#include "../support/cli_fixtures.hpp"
#include "../support/run_task.hpp"

namespace kelvo::coding_cli {
namespace {

CliCommand pty_sh(const std::string& script) {
  CliCommand cmd = CliCommand("sh", "/").arg("-c").arg(script);
  cmd.pty = true;
  return cmd;
}

ProcessPtr spawn(CliCommand cmd) {
  // The isolator is gone once this function returns, so every test uses its process handle after
  // the isolator that made it was destroyed.
  LocalIsolator iso;
  auto r = testing::run(iso.spawn(std::move(cmd), SpawnOptions{}));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Everything the terminal shows until its output ends.
std::string all_output(ChunkReceiver& rx) {
  std::string out;
  for (;;) {
    auto chunk = testing::run(rx.recv());
    // An empty result is the only way out of the loop, so this blocks for as long as the
    // terminal's output stays open.
    if (!chunk) return out;
    EXPECT_GE(chunk->size(), 1u);
    EXPECT_LE(chunk->size(), 4096u);
    out += *chunk;
  }
}

TEST(PtySpawn, StartsAt120By32AndResizes) {
  // `read x` holds the child between the two `stty size` calls, so the resize can be placed
  // between them.
  auto p = spawn(pty_sh("stty size; read x; stty size"));
  EXPECT_TRUE(p->is_pty());
  EXPECT_FALSE(p->take_stderr());
  auto out = p->take_output();
  auto in = p->take_input();
  ASSERT_TRUE(out && in);
  // The first size has to be seen before the resize, or the first `stty size` could already print
  // the new one. It prints rows before columns, so 120 columns by 32 rows shows as "32 120".
  std::string seen;
  while (seen.find("32 120") == std::string::npos) seen += *testing::run(out->recv());
  // Columns come first here: `resize(100, 40)` must show as "40 100". The newline is sent only
  // after the resize succeeded, because it lets the child go on to its second `stty size`.
  ASSERT_TRUE(testing::run(p->resize(100, 40)));
  ASSERT_TRUE(testing::run(in->send("\n")));
  seen += all_output(*out);
  EXPECT_NE(seen.find("40 100"), std::string::npos) << seen;
  EXPECT_EQ(*testing::run(p->wait()), (ProcessExit{0, true}));
}

TEST(PtySpawn, ErrorOutputIsPartOfTheTerminalAndTermHasADefault) {
  CliCommand cmd = pty_sh("echo to-stderr >&2; echo \"term=$TERM\"; exit 4");
  cmd.env = {{"TERM", ""}};
  auto p = spawn(std::move(cmd));
  auto out = p->take_output();
  std::string seen = all_output(*out);
  EXPECT_NE(seen.find("to-stderr"), std::string::npos) << seen;
  EXPECT_NE(seen.find("term=xterm-256color"), std::string::npos) << seen;
  EXPECT_EQ(*testing::run(p->wait()), (ProcessExit{4, false}));
}

TEST(PtySpawn, KillAndAMissingProgram) {
  auto p = spawn(pty_sh("sleep 30"));
  ASSERT_TRUE(testing::run(p->kill()));
  auto exit = testing::run(p->wait());
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->success);
  // A second wait must give the same exit again, so the result has to outlast the first one.
  EXPECT_EQ(*testing::run(p->wait()), *exit);

  LocalIsolator iso;
  CliCommand missing("kelvo-no-such-program", "/");
  missing.pty = true;
  auto r = testing::run(iso.spawn(std::move(missing), SpawnOptions{}));
  ASSERT_FALSE(r);
  // The spawn itself reports the missing program; no process is handed back whose exit code would
  // have to be read.
  EXPECT_EQ(r.error().to_string(), "pty error: spawn_command: No such file or directory");
  CliCommand bad_dir = pty_sh("true");
  bad_dir.cwd = "/kelvo/no/such/dir";
  auto r2 = testing::run(iso.spawn(std::move(bad_dir), SpawnOptions{}));
  ASSERT_FALSE(r2);
  // A missing working directory gives the same text as a missing program, so the message alone
  // cannot tell them apart.
  EXPECT_EQ(r2.error().to_string(), "pty error: spawn_command: No such file or directory");
}

TEST(PtySpawn, OnlyTheChildHoldsTheTerminal) {
  // Another child started while a terminal child lives must not hold its terminal, or the
  // terminal's output would not end when its own child exits.
  auto p = spawn(pty_sh("read x; echo bye"));
  auto out = p->take_output();
  auto in = p->take_input();
  LocalIsolator iso;
  SpawnOptions none;
  auto bystander = testing::run(iso.spawn(CliCommand("sleep", "/").arg("30"), none));
  ASSERT_TRUE(bystander);
  ASSERT_TRUE(testing::run(in->send("\n")));
  std::string seen = all_output(*out);  // would hang if the sleeper held the terminal
  EXPECT_NE(seen.find("bye"), std::string::npos);
  EXPECT_TRUE(testing::run(p->wait())->success);
  (void)testing::run((*bystander)->kill());
  (void)testing::run((*bystander)->wait());
}

TEST(PtySpawn, DroppingTheProcessLetsTheChildRunToItsEnd) {
  testing::TempRoot dir;
  auto p = spawn(pty_sh("sleep 0.3; echo done > " + (dir / "marker").string()));
  // The pid is copied now because the handle is gone when the last check needs it.
  const int pid = p->pid();
  auto out = p->take_output();
  p.reset();
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "marker"); }));
  // Nobody waits for this child, yet its pid must still disappear after it has ended.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(pid); }));
}

}  // namespace
}  // namespace kelvo::coding_cli
