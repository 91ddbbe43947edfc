/*
 * Defines the interfaces' virtual destructors out of line, so the header only declares them.
 */
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_core {

SynthesisStream::~SynthesisStream() = default;
RealtimeSession::~RealtimeSession() = default;
TextToSpeech::~TextToSpeech() = default;
Phonemizer::~Phonemizer() = default;

}  // namespace kelvo::tts_core
