/*
 * Maps a backend family to its fixed name, or to the stored name for a custom one.
 */
#include "tts_core/backend_kind.hpp"

namespace kelvo::tts_core {

// A custom name is a view into this object and must not outlive it.
std::string_view TtsBackendKind::name() const noexcept {
  switch (family_) {
    case Family::ElevenLabs: return "elevenlabs";
    case Family::OpenAi: return "openai";
    case Family::OpenAiRealtime: return "openai_realtime";
    case Family::GeminiLive: return "gemini_live";
    case Family::MossTts: return "moss_tts";
    case Family::Piper: return "piper";
    case Family::Kokoro: return "kokoro";
    case Family::XttsV2: return "xtts_v2";
    case Family::Custom: return custom_;
  }
  // Reached only for a value outside the enumerators.
  return custom_;
}

}  // namespace kelvo::tts_core
