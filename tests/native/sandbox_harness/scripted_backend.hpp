/*
 * Lets a test steer a sandbox backend while it is in use. The test keeps one Script and gives it
 * to a ScriptedBackend, which passes it to each handle it creates, and those handles pass it to
 * their forks. Where an operation has both flags, it checks the hang flag first, then the failure
 * flag, then goes on to the mock. The flags are plain bools, so set them before the operation
 * starts, not while it runs on another thread.
 */
#pragma once
// A backend whose answers a test scripts: it wraps the mock, can fail or hang in create, fork,
// exec and destroy, and counts what it was asked to do.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "runtime/time.hpp"
#include "sandbox_core/mock.hpp"

namespace kelvo::sandbox::testing {

// What the backend and its handles do, shared by all of them.
struct Script {
  std::string name = "mock";
  bool fail_create = false;
  bool hang_create = false;
  bool fail_fork = false;
  bool hang_fork = false;
  bool fail_exec = false;
  bool hang_exec = false;
  bool fail_destroy = false;
  bool fail_write = false;
  // The counters are atomic because tests read them while clean-up tasks may still be running on
  // pool threads.
  std::atomic<int> creates{0};
  std::atomic<int> destroys{0};
  // Set once the first hanging operation has begun.
  std::promise<void> hung;
  std::atomic<bool> hung_set{false};

  void mark_hung() {
    // Setting a promise twice throws. exchange returns the old value, so only the first caller
    // sees false and sets it.
    if (!hung_set.exchange(true)) hung.set_value();
  }
};

// Signals before it sleeps, so a waiting test knows the operation is under way. The hour far
// exceeds the tests' 30 s guards; an operation left alone that long would simply carry on.
inline Task<void> hang_forever(Script& s) {
  s.mark_hung();
  co_await runtime::sleep(std::chrono::hours(1));
}

class ScriptedHandle final : public SandboxHandle {
 public:
  ScriptedHandle(std::unique_ptr<SandboxHandle> inner, std::shared_ptr<Script> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  const SandboxInfo& info() const override { return inner_->info(); }
  Task<Result<ExecResult>> exec(ExecRequest r) override {
    if (script_->hang_exec) co_await hang_forever(*script_);
    if (script_->fail_exec) co_return SandboxError::backend("exec failed");
    co_return co_await inner_->exec(std::move(r));
  }
  Task<Result<void>> write_file(std::string p, std::vector<std::uint8_t> c) override {
    if (script_->fail_write) co_return SandboxError::backend("write failed");
    co_return co_await inner_->write_file(std::move(p), std::move(c));
  }
  Task<Result<std::vector<std::uint8_t>>> read_file(std::string p) override { return inner_->read_file(std::move(p)); }
  Task<Result<std::string>> snapshot() override { return inner_->snapshot(); }
  Task<Result<std::unique_ptr<SandboxHandle>>> fork() override {
    if (script_->hang_fork) co_await hang_forever(*script_);
    if (script_->fail_fork) co_return SandboxError::backend("fork failed");
    auto child = co_await inner_->fork();
    if (!child) co_return child.error();
    // The child is wrapped with the same script, so flags and counters apply to forks as they do
    // to their parent.
    std::unique_ptr<SandboxHandle> h = std::make_unique<ScriptedHandle>(std::move(*child), script_);
    co_return h;
  }
  Task<Result<void>> destroy() override {
    // Counted before the failure check, so a destroy that fails still counts as one that was asked
    // for.
    script_->destroys.fetch_add(1);
    if (script_->fail_destroy) co_return SandboxError::backend("destroy failed");
    co_return Result<void>();
  }

 private:
  std::unique_ptr<SandboxHandle> inner_;
  std::shared_ptr<Script> script_;
};

class ScriptedBackend final : public SandboxBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string_view name() const override { return script_->name; }
  Task<bool> is_available() override { co_return true; }
  Task<Result<std::unique_ptr<SandboxHandle>>> create(SandboxSpec spec) override {
    // Counts attempts, including those that go on to hang or fail.
    script_->creates.fetch_add(1);
    if (script_->hang_create) co_await hang_forever(*script_);
    if (script_->fail_create) co_return SandboxError::backend("create failed");
    auto made = co_await mock_.create(std::move(spec));
    std::unique_ptr<SandboxHandle> h = std::make_unique<ScriptedHandle>(std::move(*made), script_);
    co_return h;
  }

 private:
  std::shared_ptr<Script> script_;
  MockBackend mock_;
};

}  // namespace kelvo::sandbox::testing
