/*
 * Builds the harness's error values and renders them as display text. The factories here store a
 * kind and one detail string, and the wording is put together only when asked for, by a switch
 * over the kind. SDK and operating-system errors are flattened to text on entry, so the original
 * error objects are not kept.
 */
#include "agent_sdk_harness/error.hpp"

#include <fmt/format.h>

#include "sandbox_core/error.hpp"

namespace kelvo::agent_sdk {

AgentSdkHarnessError AgentSdkHarnessError::quota(std::size_t limit) {
  // A limit of 8 is stored as "8" and shown as "session quota reached (8)".
  return {HarnessErrorKind::SessionQuotaReached, std::to_string(limit)};
}

AgentSdkHarnessError AgentSdkHarnessError::sdk(AgentSdkError e) { return {HarnessErrorKind::Sdk, e.to_string()}; }

AgentSdkHarnessError AgentSdkHarnessError::io(std::error_code ec) {
  return {HarnessErrorKind::Io, sandbox::SandboxError::os_error_text(ec)};
}

std::string AgentSdkHarnessError::to_string() const {
  switch (kind_) {
    case HarnessErrorKind::InvalidRequest: return fmt::format("invalid request: {}", detail_);
    case HarnessErrorKind::WorkdirMissing: return fmt::format("workdir is missing or not a directory: {}", detail_);
    case HarnessErrorKind::SessionNotFound: return fmt::format("session not found: {}", detail_);
    case HarnessErrorKind::SessionQuotaReached: return fmt::format("session quota reached ({})", detail_);
    case HarnessErrorKind::BudgetExhausted: return fmt::format("budget exhausted: {}", detail_);
    case HarnessErrorKind::PolicyDenied: return fmt::format("policy denied: {}", detail_);
    case HarnessErrorKind::StreamClosed: return "stream closed before result";
    case HarnessErrorKind::Sdk: return detail_;
    case HarnessErrorKind::Io: return fmt::format("io error: {}", detail_);
    case HarnessErrorKind::Serialization: return fmt::format("serialization error: {}", detail_);
    case HarnessErrorKind::NoSandboxHarness: return "sandbox workspace requested but no SandboxHarness was configured";
    case HarnessErrorKind::SandboxWorkspace: return fmt::format("sandbox workspace error: {}", detail_);
  }
  // Reached only if kind_ holds a value outside the enumerators, since every case above returns.
  return detail_;
}

// Boost.System finds this by argument-dependent lookup when value() is called on a HarnessResult
// that holds an error.
void throw_exception_from_error(const AgentSdkHarnessError& error, const boost::source_location&) {
  throw AgentSdkHarnessException(error);
}

}  // namespace kelvo::agent_sdk
