#pragma once
// The constant capability table of every text-to-speech backend. A backend's streams and
// sessions report the very same record as the backend itself.
#include "tts_core/capabilities.hpp"

namespace kelvo::tts_core {

const Capabilities& mock_capabilities();
const Capabilities& elevenlabs_capabilities();
const Capabilities& openai_speech_capabilities();
const Capabilities& openai_realtime_capabilities();
const Capabilities& gemini_live_capabilities();
const Capabilities& kokoro_capabilities();
const Capabilities& moss_capabilities();
const Capabilities& piper_capabilities();
const Capabilities& xtts_capabilities();

}  // namespace kelvo::tts_core
