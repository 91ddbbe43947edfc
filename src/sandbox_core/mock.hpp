#pragma once
// The deterministic in-memory backend: it runs nothing, answers every execution with a
// description of what it was asked to run, and keeps each sandbox's files in a map of its own.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox_core/backend.hpp"

namespace kelvo::sandbox {

class MockBackend final : public SandboxBackend {
 public:
  std::string_view name() const override { return "mock"; }
  Task<bool> is_available() override;
  // Never fails. A from_snapshot id restores nothing: the mock keeps no snapshot contents.
  Task<Result<std::unique_ptr<SandboxHandle>>> create(SandboxSpec spec) override;
};

class MockSandbox final : public SandboxHandle {
 public:
  using Files = std::map<std::string, std::vector<std::uint8_t>>;

  MockSandbox(SandboxInfo info, Files files) : info_(std::move(info)), files_(std::move(files)) {}

  const SandboxInfo& info() const override { return info_; }
  // "[mock:{Language}] ran {bytes} bytes of code with {n} dependency/-ies", or BudgetViolation
  // when the profile cannot run the language.
  Task<Result<ExecResult>> exec(ExecRequest request) override;
  // Paths are plain keys: no folders and no normalisation.
  Task<Result<void>> write_file(std::string path, std::vector<std::uint8_t> content) override;
  Task<Result<std::vector<std::uint8_t>>> read_file(std::string path) override;
  // A fresh id; nothing is recorded under it.
  Task<Result<std::string>> snapshot() override;
  // A copy of the info under a new id, from a freshly minted snapshot id, with a copy of
  // every file.
  Task<Result<std::unique_ptr<SandboxHandle>>> fork() override;
  Task<Result<void>> destroy() override;

 private:
  const SandboxInfo info_;
  mutable std::mutex mutex_;
  Files files_;
};

}  // namespace kelvo::sandbox
