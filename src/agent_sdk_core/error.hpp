/*
 * Defines a failure value, the result type that returns it and the exception that carries it. Code
 * normally passes failures along as results; the exception appears only when a caller unwraps a
 * failed one without checking.
 */
#pragma once
// AgentSdkError: how backends and their sessions fail. The harness carries it unchanged inside
// its own error, so callers see exactly these texts.
#include <cstddef>
#include <stdexcept>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo::agent_sdk {

// In declaration order; the numbering is part of the interface.
enum class AgentSdkErrorKind {
  BackendUnavailable,
  InvalidConfig,
  SessionNotFound,
  SessionQuotaReached,
  BudgetExhausted,
  PolicyDenied,
  Other,
  StreamClosed,
  Cancelled,
  Serialization,
};

// The constructor that takes fields is private, so an error with content comes from a factory.
// Equality compares kind, detail and quota together.
class AgentSdkError {
 public:
  AgentSdkError() : kind_(AgentSdkErrorKind::Other) {}
  // Leaves the quota at 0, and the quota text prints no detail, so SessionQuotaReached belongs to
  // quota() below.
  static AgentSdkError message(AgentSdkErrorKind kind, std::string detail) { return {kind, std::move(detail), 0}; }
  static AgentSdkError other(std::string detail) { return {AgentSdkErrorKind::Other, std::move(detail), 0}; }
  static AgentSdkError serialization(std::string detail) { return {AgentSdkErrorKind::Serialization, std::move(detail), 0}; }
  static AgentSdkError quota(std::size_t limit) { return {AgentSdkErrorKind::SessionQuotaReached, {}, limit}; }
  static AgentSdkError stream_closed() { return {AgentSdkErrorKind::StreamClosed, {}, 0}; }
  static AgentSdkError cancelled() { return {AgentSdkErrorKind::Cancelled, {}, 0}; }

  AgentSdkErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "agent-sdk error: {}", "agent-sdk session quota reached ({})", ...
  std::string to_string() const;

  friend bool operator==(const AgentSdkError&, const AgentSdkError&) = default;

 private:
  AgentSdkError(AgentSdkErrorKind kind, std::string detail, std::size_t quota)
      : kind_(kind), detail_(std::move(detail)), quota_(quota) {}
  AgentSdkErrorKind kind_;
  std::string detail_;
  std::size_t quota_ = 0;
};

class AgentSdkException : public std::runtime_error {
 public:
  // The base class is initialised before the member, so the text for what() is taken from e before
  // e is moved away.
  explicit AgentSdkException(AgentSdkError e) : std::runtime_error(e.to_string()), error_(std::move(e)) {}
  const AgentSdkError& error() const noexcept { return error_; }

 private:
  AgentSdkError error_;
};
// Has to stay in the namespace of AgentSdkError, because boost::system::result finds it by
// argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const AgentSdkError& error, const boost::source_location& loc);

template <class T = void>
using SdkResult = boost::system::result<T, AgentSdkError>;

}  // namespace kelvo::agent_sdk
