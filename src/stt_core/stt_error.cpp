/*
 * Builds the texts that speech errors show: display puts a prefix chosen by kind before the stored
 * message, and a failed result's value() throws that same text.
 */
#include "stt_core/stt_error.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kelvo::stt_core {

std::string SttError::display() const {
  // Without a default label, compilers that check enum switches can report a kind that has no
  // case; the return below covers values outside the enumerators.
  switch (kind_) {
    case SttErrorKind::AudioDecode: return "audio decode failed: " + message_;
    case SttErrorKind::UnsupportedFormat: return "unsupported audio format: " + message_;
    case SttErrorKind::Backend: return fmt::format("backend rejected request ({}): {}", status_, message_);
    case SttErrorKind::Transport: return "transport error: " + message_;
    case SttErrorKind::Auth: return "authentication failed";
    case SttErrorKind::RateLimited: return fmt::format("rate limited; retry after {} ms", retry_after_ms_);
    case SttErrorKind::Unsupported: return "capability not supported by backend: " + message_;
    case SttErrorKind::ModelLoad: return "model load failed: " + message_;
    case SttErrorKind::Io: return "io: " + message_;
    case SttErrorKind::Serialization: return "serialization: " + message_;
    case SttErrorKind::Internal: return "internal: " + message_;
  }
  return "internal: " + message_;
}

// With an empty service and "session" the text starts "the session was made before".
std::string made_before_fork(std::string_view service, std::string_view what) {
  std::string text;
  if (!service.empty()) {
    text += service;
    text += ": ";
  }
  text += "the ";
  text += what;
  text += " was made before this process was forked; make a new one here";
  return text;
}

// Only the display text survives the throw; kind, status and retry delay are no longer separate
// fields.
void throw_exception_from_error(const SttError& error, const boost::source_location&) {
  throw std::runtime_error(error.display());
}

}  // namespace kelvo::stt_core
