#pragma once
// Fixtures of the running-host tests: a temporary host root with agent folders written file
// by file, a runtime to block on, and a bounded wait for things that happen asynchronously.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/config.hpp"
#include "host_fixture.hpp"
#include "host/host_runtime.hpp"
#include "runtime/runtime.hpp"
#include "../support/run_task.hpp"

namespace kelvo::host::testing {

namespace fs = std::filesystem;

// The runtime the tests' actors run on and block on.
inline runtime::Runtime& host_test_runtime() { return kelvo::testing::test_pool(); }
using kelvo::testing::run;

// A host root inside a temporary folder, removed with the fixture. Its last component is "host".
class HostRoot {
 public:
  HostRoot() : root_(base_.path() / "host") { fs::create_directories(root_ / "agents"); }
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;

  const fs::path& root() const { return root_; }
  fs::path agent_dir(const std::string& id) const { return root_ / "agents" / id; }

  void write(const std::string& relative, const std::string& text) const { write_file(root_ / relative, text); }

  // An agent with only a model.
  void add_agent(const std::string& id, const std::string& model) const {
    write("agents/" + id + "/agent.yaml", "model: " + model + "\n");
  }

  // Ada: persona Ada with tone warm, model m1, two rules, no memory facts, three skills.
  void add_ada(const std::string& id = "ada") const {
    std::string dir = "agents/" + id + "/";
    write(dir + "agent.yaml", "model: m1\n");
    write(dir + "SOUL.md", "---\nidentity: Ada\nstyle:\n  tone: warm\n---\nA calm voice.\n");
    write(dir + "RULES.md", "- be kind\n- be brief\n");
    for (const char* s : {"alpha", "beta", "gamma"})
      write(dir + "skills/" + s + "/SKILL.md", std::string("---\nname: ") + s + "\n---\nDo " + s + ".\n");
  }

  HostConfig config() const { return HostConfig::load(root_).value(); }

 private:
  TempRoot base_;
  fs::path root_;
};

inline constexpr const char* kAdaHi = "[Ada | model=m1 | rules:2 memory facts:0 skills:3 tone:warm]\nuser: hi";

// Polls `done` until it holds or the guard elapses; only a guard against hangs.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline std::shared_ptr<HostRuntime> start_host(const HostRoot& root) {
  return HostRuntime::start(root.config(), host_test_runtime().executor());
}

}  // namespace kelvo::host::testing
