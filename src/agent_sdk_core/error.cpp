/*
 * Gives each kind of failure its message, and throws the error as an exception when a failed
 * result is unwrapped.
 */
#include <fmt/format.h>

#include "agent_sdk_core/error.hpp"

namespace kelvo::agent_sdk {

std::string AgentSdkError::to_string() const {
  // Only the session quota prints a number: a limit of 4 gives "agent-sdk session quota reached
  // (4)". Kinds with a fixed text ignore the detail. There is no default case, and the return
  // after the switch serves only a value outside the enumeration.
  switch (kind_) {
    case AgentSdkErrorKind::BackendUnavailable: return fmt::format("agent-sdk backend unavailable: {}", detail_);
    case AgentSdkErrorKind::InvalidConfig: return fmt::format("invalid agent-sdk config: {}", detail_);
    case AgentSdkErrorKind::SessionNotFound: return fmt::format("agent-sdk session not found: {}", detail_);
    case AgentSdkErrorKind::SessionQuotaReached: return fmt::format("agent-sdk session quota reached ({})", quota_);
    case AgentSdkErrorKind::BudgetExhausted: return fmt::format("agent-sdk budget exhausted: {}", detail_);
    case AgentSdkErrorKind::PolicyDenied: return fmt::format("agent-sdk policy denied: {}", detail_);
    case AgentSdkErrorKind::Other: return fmt::format("agent-sdk error: {}", detail_);
    case AgentSdkErrorKind::StreamClosed: return "agent-sdk stream closed before result";
    case AgentSdkErrorKind::Cancelled: return "agent-sdk run cancelled";
    case AgentSdkErrorKind::Serialization: return fmt::format("serialization error: {}", detail_);
  }
  return detail_;
}

// Boost.System calls this when value() is asked of a failed result. The source location is
// dropped.
void throw_exception_from_error(const AgentSdkError& error, const boost::source_location&) {
  throw AgentSdkException(error);
}

}  // namespace kelvo::agent_sdk
