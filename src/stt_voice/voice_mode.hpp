#pragma once
// How a voice session turns recognised speech into user turns: live passes every partial on;
// turn-based holds partials back and commits one turn when the service reports the end of an
// utterance.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace kelvo::stt_voice {

struct VoiceMode {
  enum class Kind : std::uint32_t { Live = 0, TurnBased = 1 };
  Kind kind = Kind::TurnBased;
  // Meaningful for TurnBased only: reported as the duration of the silence notice that
  // follows a turn committed at an utterance end.
  std::uint32_t silence_ms = 800;

  static constexpr VoiceMode live() { return VoiceMode{Kind::Live, 0}; }
  static constexpr VoiceMode turn_based(std::uint32_t silence_ms) { return VoiceMode{Kind::TurnBased, silence_ms}; }
  bool is_live() const noexcept { return kind == Kind::Live; }
  // "live" or "turn_based".
  std::string_view name() const noexcept { return is_live() ? "live" : "turn_based"; }

  friend bool operator==(const VoiceMode&, const VoiceMode&) = default;
};

// "live" gives Live, "turn_based" gives TurnBased with 800 ms (exact, case-sensitive); any
// other text fails with "unknown voice mode {quoted}; expected live|turn_based".
struct VoiceModeError {
  std::string message;
  VoiceModeError() = default;
  VoiceModeError(std::string m, int) : message(std::move(m)) {}
};
boost::system::result<VoiceMode, VoiceModeError> parse_voice_mode(std::string_view text);
[[noreturn]] void throw_exception_from_error(const VoiceModeError& e, const boost::source_location& loc);

}  // namespace kelvo::stt_voice
