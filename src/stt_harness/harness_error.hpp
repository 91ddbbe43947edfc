/*
 * Carries a failure as a kind with either a message or a nested speech error, and defines the
 * result type that harness calls return. Errors of a chosen kind come from the named factories,
 * since the constructor that takes a kind is private. Asking a failed result for its value ends in
 * throw_exception_from_error, which Boost finds through the error's namespace.
 */
#pragma once
// The error of a speech-to-text harness run.
#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

#include "stt_core/stt_error.hpp"

namespace kelvo::stt_harness {

class SttHarnessError {
 public:
  enum class Kind : std::uint8_t { Stt, Audio, Config, Serialization, Persistence, Internal };

  static SttHarnessError stt(stt_core::SttError error) {
    // The message stays empty for this kind; the details are in stt_.
    SttHarnessError e(Kind::Stt, {});
    e.stt_ = std::move(error);
    return e;
  }
  static SttHarnessError audio(std::string text) { return SttHarnessError(Kind::Audio, std::move(text)); }
  static SttHarnessError config(std::string text) { return SttHarnessError(Kind::Config, std::move(text)); }
  static SttHarnessError serialization(std::string text) { return SttHarnessError(Kind::Serialization, std::move(text)); }
  static SttHarnessError persistence(std::string text) { return SttHarnessError(Kind::Persistence, std::move(text)); }
  static SttHarnessError internal(std::string text) { return SttHarnessError(Kind::Internal, std::move(text)); }

  // Gives an Internal error with an empty message.
  SttHarnessError() = default;
  Kind kind() const noexcept { return kind_; }
  // The speech error of a Stt failure.
  const stt_core::SttError& stt_error() const noexcept { return stt_; }
  const std::string& message() const noexcept { return message_; }

  // "stt error: {}", "audio error: {}", "configuration error: {}", "serialization error: {}",
  // "persistence error: {}", "internal error: {}".
  std::string display() const;

  // Compares the nested speech error too, so two Stt failures are equal only if their causes are.
  friend bool operator==(const SttHarnessError&, const SttHarnessError&) = default;

 private:
  SttHarnessError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::Internal;
  std::string message_;
  stt_core::SttError stt_;
};

[[noreturn]] void throw_exception_from_error(const SttHarnessError& error, const boost::source_location& loc);

template <class T = void>
using HarnessResult = boost::system::result<T, SttHarnessError>;

}  // namespace kelvo::stt_harness
