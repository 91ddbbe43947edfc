#pragma once
// The one error value of the speech stack, speech-to-text and text-to-speech alike, and the
// result type that carries it. Its display text is the whole message Python sees.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo::stt_core {

// In their fixed order.
enum class SttErrorKind : std::uint8_t {
  AudioDecode,
  UnsupportedFormat,
  Backend,
  Transport,
  Auth,
  RateLimited,
  Unsupported,
  ModelLoad,
  Io,
  Serialization,
  Internal,
};

class SttError {
 public:
  static SttError audio_decode(std::string text) { return SttError(SttErrorKind::AudioDecode, std::move(text)); }
  static SttError unsupported_format(std::string text) { return SttError(SttErrorKind::UnsupportedFormat, std::move(text)); }
  static SttError backend(std::uint16_t status, std::string message) {
    SttError e(SttErrorKind::Backend, std::move(message));
    e.status_ = status;
    return e;
  }
  static SttError transport(std::string text) { return SttError(SttErrorKind::Transport, std::move(text)); }
  // Carries nothing: neither the variable nor the file a key was looked for in.
  static SttError auth() { return SttError(SttErrorKind::Auth, {}); }
  static SttError rate_limited(std::uint64_t retry_after_ms) {
    SttError e(SttErrorKind::RateLimited, {});
    e.retry_after_ms_ = retry_after_ms;
    return e;
  }
  // `capability` names what the backend lacks ("diarization", "streaming_push").
  static SttError unsupported(std::string_view capability) {
    return SttError(SttErrorKind::Unsupported, std::string(capability));
  }
  static SttError model_load(std::string text) { return SttError(SttErrorKind::ModelLoad, std::move(text)); }
  // The operating system's description of the failure.
  static SttError io(const std::error_code& ec) { return SttError(SttErrorKind::Io, ec.message()); }
  static SttError io(std::string text) { return SttError(SttErrorKind::Io, std::move(text)); }
  static SttError serialization(std::string text) { return SttError(SttErrorKind::Serialization, std::move(text)); }
  static SttError internal(std::string text) { return SttError(SttErrorKind::Internal, std::move(text)); }

  // What result<T, SttError>::error() answers for a success.
  SttError() = default;

  SttErrorKind kind() const noexcept { return kind_; }
  // The payload text (empty for Auth and RateLimited).
  const std::string& message() const noexcept { return message_; }
  std::uint16_t status() const noexcept { return status_; }
  std::uint64_t retry_after_ms() const noexcept { return retry_after_ms_; }

  // "audio decode failed: {}", "unsupported audio format: {}", "backend rejected request
  // ({status}): {message}", "transport error: {}", "authentication failed", "rate limited;
  // retry after {} ms", "capability not supported by backend: {}", "model load failed: {}",
  // "io: {}", "serialization: {}", "internal: {}".
  std::string display() const;

  friend bool operator==(const SttError&, const SttError&) = default;

 private:
  SttError(SttErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  SttErrorKind kind_ = SttErrorKind::Internal;
  std::string message_;
  std::uint16_t status_ = 0;
  std::uint64_t retry_after_ms_ = 0;
};

// The text with which a session made before fork() refuses in the child, where the tasks it
// relies on are gone: "{service}: the {what} was made before this process was forked; make a
// new one here", without "{service}: " when `service` is empty. It travels as Transport, as the
// HTTP client's own refusal does.
std::string made_before_fork(std::string_view service, std::string_view what);

// Found by ADL from SttResult<T>::value(); throws std::runtime_error with the display text.
[[noreturn]] void throw_exception_from_error(const SttError& error, const boost::source_location& loc);

template <class T = void>
using SttResult = boost::system::result<T, SttError>;

}  // namespace kelvo::stt_core
