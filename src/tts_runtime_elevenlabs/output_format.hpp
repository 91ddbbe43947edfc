#pragma once
// ElevenLabs' output-format texts ("mp3_44100_128", "pcm_16000", "ulaw_8000", ...).
#include <string_view>

#include "stt_core/audio_format.hpp"

namespace kelvo::tts_runtime_elevenlabs {

// The format of a text-to-speech reply for an output-format text, first rule that fits:
// shorter than 4 bytes or starting "mp3": mp3; starting "ulaw": mulaw 8000 Hz; starting
// "pcm_": mono 16-bit PCM at the rate written after it (one leading '+' allowed; empty, a
// lone sign, any other character or an overflow of 32 bits give 24000); anything else mp3.
stt_core::AudioFormat parse_output_format(std::string_view text);

}  // namespace kelvo::tts_runtime_elevenlabs
