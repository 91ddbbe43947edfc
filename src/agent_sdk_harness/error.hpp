#pragma once
// AgentSdkHarnessError: what runs, sessions and workspaces of the agent-SDK harness fail
// with. Python raises it as AgentError with the display text; a carried backend error shows
// its own text unchanged.
#include <cstddef>
#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "agent_sdk_core/backend.hpp"

namespace kelvo::agent_sdk {

// In declaration order; the numbering is part of the interface.
enum class HarnessErrorKind {
  InvalidRequest,
  WorkdirMissing,
  SessionNotFound,
  SessionQuotaReached,
  BudgetExhausted,
  PolicyDenied,
  StreamClosed,
  Sdk,
  Io,
  Serialization,
  NoSandboxHarness,
  SandboxWorkspace,
};

class AgentSdkHarnessError {
 public:
  AgentSdkHarnessError() : kind_(HarnessErrorKind::StreamClosed) {}
  static AgentSdkHarnessError message(HarnessErrorKind kind, std::string detail) { return {kind, std::move(detail)}; }
  static AgentSdkHarnessError workdir_missing(std::string path) { return {HarnessErrorKind::WorkdirMissing, std::move(path)}; }
  static AgentSdkHarnessError session_not_found(std::string id) { return {HarnessErrorKind::SessionNotFound, std::move(id)}; }
  static AgentSdkHarnessError quota(std::size_t limit);
  static AgentSdkHarnessError budget(std::string budget) { return {HarnessErrorKind::BudgetExhausted, std::move(budget)}; }
  static AgentSdkHarnessError stream_closed() { return {HarnessErrorKind::StreamClosed, {}}; }
  static AgentSdkHarnessError sdk(AgentSdkError e);
  // "io error: " and the operating-system error ("... (os error N)"), or a reason of ours.
  static AgentSdkHarnessError io(std::error_code ec);
  static AgentSdkHarnessError io(std::string reason) { return {HarnessErrorKind::Io, std::move(reason)}; }
  static AgentSdkHarnessError no_sandbox_harness() { return {HarnessErrorKind::NoSandboxHarness, {}}; }
  static AgentSdkHarnessError workspace(std::string detail) { return {HarnessErrorKind::SandboxWorkspace, std::move(detail)}; }

  HarnessErrorKind kind() const noexcept { return kind_; }
  // The carried backend error's text for Sdk, the variant's value otherwise.
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

 private:
  AgentSdkHarnessError(HarnessErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  HarnessErrorKind kind_;
  std::string detail_;
};

class AgentSdkHarnessException : public std::runtime_error {
 public:
  explicit AgentSdkHarnessException(AgentSdkHarnessError e) : std::runtime_error(e.to_string()), error_(std::move(e)) {}
  const AgentSdkHarnessError& error() const noexcept { return error_; }

 private:
  AgentSdkHarnessError error_;
};
[[noreturn]] void throw_exception_from_error(const AgentSdkHarnessError& error, const boost::source_location& loc);

template <class T = void>
using HarnessResult = boost::system::result<T, AgentSdkHarnessError>;

}  // namespace kelvo::agent_sdk
