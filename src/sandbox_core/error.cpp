/*
 * Renders sandbox errors as their display texts, describes operating-system error codes, and turns
 * an error into a thrown SandboxException when a caller unwraps a failed Result.
 */
#include "sandbox_core/error.hpp"

#include <fmt/format.h>

namespace kelvo::sandbox {

std::string SandboxError::to_string() const {
  switch (kind_) {
    case SandboxErrorKind::NotSupported: return fmt::format("not supported by this backend: {}", detail_);
    case SandboxErrorKind::Backend: return fmt::format("backend error: {}", detail_);
    case SandboxErrorKind::Timeout: return "operation timed out";
    case SandboxErrorKind::NotFound: return fmt::format("sandbox not found: {}", detail_);
    case SandboxErrorKind::BudgetViolation: return fmt::format("budget violation: {}", detail_);
    case SandboxErrorKind::GuestAgent: return fmt::format("guest agent error: {}", detail_);
    case SandboxErrorKind::Io: return fmt::format("io error: {}", detail_);
  }
  return detail_;
}

std::string SandboxError::os_error_text(std::error_code ec) {
  // The number is added just for the system and generic categories, where it is an errno-style
  // code; a number from another library's category would pass for an OS error it is not.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

void throw_exception_from_error(const SandboxError& error, const boost::source_location&) {
  throw SandboxException(error);
}

}  // namespace kelvo::sandbox
