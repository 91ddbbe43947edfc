/*
 * Builds the framework's error values and their display text. The named constructors pair a kind
 * with a message, display puts the kind's prefix in front, and BadResultAccess carries an error as
 * an exception when a failed result is read through value().
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace kelvo {

std::string_view error_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Budget: return "budget exceeded: ";
    case ErrorKind::Strategy: return "strategy resolution failed: ";
    case ErrorKind::Tool: return "tool invocation failed: ";
    case ErrorKind::Memory: return "memory operation failed: ";
    case ErrorKind::Inference: return "inference call failed: ";
    case ErrorKind::Policy: return "policy denied: ";
    case ErrorKind::Workflow: return "workflow error: ";
    case ErrorKind::Harness: return "harness error: ";
    case ErrorKind::Serialization: return "serialization error: ";
    case ErrorKind::Internal: return "internal: ";
  }
  // For a value outside the enumerators. The switch has no default, so compilers can warn when a
  // new kind lacks a prefix.
  return "internal: ";
}

// Copies the name, so the view need not outlive the call.
AgentError AgentError::budget(std::string_view resource) { return {ErrorKind::Budget, std::string(resource)}; }
AgentError AgentError::strategy(std::string message) { return {ErrorKind::Strategy, std::move(message)}; }
AgentError AgentError::tool(std::string message) { return {ErrorKind::Tool, std::move(message)}; }
AgentError AgentError::memory(std::string message) { return {ErrorKind::Memory, std::move(message)}; }
AgentError AgentError::inference(std::string message) { return {ErrorKind::Inference, std::move(message)}; }
AgentError AgentError::policy(std::string message) { return {ErrorKind::Policy, std::move(message)}; }
AgentError AgentError::workflow(std::string message) { return {ErrorKind::Workflow, std::move(message)}; }
AgentError AgentError::harness(std::string message) { return {ErrorKind::Harness, std::move(message)}; }
AgentError AgentError::internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }

AgentError AgentError::serialization(const json::ParseError& error) {
  if (error.line > 0) {
    return {ErrorKind::Serialization, fmt::format("{} at line {} column {}", error.message, error.line, error.column)};
  }
  return {ErrorKind::Serialization, error.message};
}

AgentError AgentError::serialization(std::string message) { return {ErrorKind::Serialization, std::move(message)}; }

std::string AgentError::display() const {
  std::string out(error_prefix(kind_));
  out += message_;
  return out;
}

// The base class is initialised before the member, so display() reads the error before it is moved
// into error_.
BadResultAccess::BadResultAccess(AgentError error) : std::runtime_error(error.display()), error_(std::move(error)) {}

// Boost calls this by name and signature and it must not return. The source location is ignored,
// so the exception tells only what the error holds.
void throw_exception_from_error(const AgentError& error, const boost::source_location&) {
  throw BadResultAccess(error);
}

}  // namespace kelvo
