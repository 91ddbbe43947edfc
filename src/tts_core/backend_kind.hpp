#pragma once
// Which text-to-speech backend answered.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::tts_core {

class TtsBackendKind {
 public:
  // In their fixed order; Custom carries a name of its own.
  enum class Family : std::uint8_t { ElevenLabs, OpenAi, OpenAiRealtime, GeminiLive, MossTts, Piper, Kokoro, XttsV2, Custom };

  static TtsBackendKind of(Family family) { return TtsBackendKind(family, {}); }
  static TtsBackendKind custom(std::string name) { return TtsBackendKind(Family::Custom, std::move(name)); }

  TtsBackendKind() = default;
  Family family() const noexcept { return family_; }
  // "elevenlabs", "openai", "openai_realtime", "gemini_live", "moss_tts", "piper", "kokoro",
  // "xtts_v2", or a custom backend's own name, unchanged.
  std::string_view name() const noexcept;

  friend bool operator==(const TtsBackendKind&, const TtsBackendKind&) = default;

 private:
  TtsBackendKind(Family family, std::string custom) : family_(family), custom_(std::move(custom)) {}
  Family family_ = Family::Custom;
  std::string custom_;
};

}  // namespace kelvo::tts_core
