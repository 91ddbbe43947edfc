#pragma once
// SandboxError: what every fallible sandbox operation returns. The display texts reach
// Python verbatim (as RuntimeError messages, or inside the agent-SDK harness's own error),
// so they are fixed.
//
//   return SandboxError::not_found(id);   // "sandbox not found: sbx-1"
//   return SandboxError::budget("max concurrent sandboxes (2) reached");
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo::sandbox {

// In declaration order; the numbering is part of the interface.
enum class SandboxErrorKind {
  NotSupported,
  Backend,
  Timeout,
  NotFound,
  BudgetViolation,
  GuestAgent,
  Io,
};

class SandboxError {
 public:
  // An empty Backend error (the result types need a default).
  SandboxError() : kind_(SandboxErrorKind::Backend) {}

  static SandboxError not_supported(const char* reason) { return {SandboxErrorKind::NotSupported, reason}; }
  static SandboxError backend(std::string m) { return {SandboxErrorKind::Backend, std::move(m)}; }
  static SandboxError timeout() { return {SandboxErrorKind::Timeout, {}}; }
  static SandboxError not_found(std::string id) { return {SandboxErrorKind::NotFound, std::move(id)}; }
  static SandboxError budget(std::string m) { return {SandboxErrorKind::BudgetViolation, std::move(m)}; }
  static SandboxError guest_agent(std::string m) { return {SandboxErrorKind::GuestAgent, std::move(m)}; }
  // An operating-system error; shown as its description and " (os error N)".
  static SandboxError io(std::error_code ec) { return {SandboxErrorKind::Io, os_error_text(ec)}; }

  SandboxErrorKind kind() const noexcept { return kind_; }
  // The text inside the variant (the id of NotFound); empty for Timeout.
  const std::string& detail() const noexcept { return detail_; }

  // The display text: the variant's template around its detail.
  std::string to_string() const;

  // "No such file or directory (os error 2)".
  static std::string os_error_text(std::error_code ec);

  friend bool operator==(const SandboxError&, const SandboxError&) = default;

 private:
  SandboxError(SandboxErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  SandboxErrorKind kind_;
  std::string detail_;
};

// What Result::value() throws on a SandboxError; what() is the display text.
class SandboxException : public std::runtime_error {
 public:
  explicit SandboxException(SandboxError error) : std::runtime_error(error.to_string()), error_(std::move(error)) {}
  const SandboxError& error() const noexcept { return error_; }

 private:
  SandboxError error_;
};
[[noreturn]] void throw_exception_from_error(const SandboxError& error, const boost::source_location& loc);

template <class T = void>
using Result = boost::system::result<T, SandboxError>;

}  // namespace kelvo::sandbox
