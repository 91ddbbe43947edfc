/*
 * Answers text-to-speech calls for an engine that is not built in, so no path here yields audio or
 * a session. The constructor stores the configuration and logs a warning, and callers then get an
 * error value from whichever operation they await. Only synthesize looks at its request before
 * refusing.
 */
#include "tts_runtime_kokoro/runner.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "tts_core/capability_tables.hpp"

namespace kelvo::tts_runtime_kokoro {

using stt_core::SttError;
using stt_core::SttResult;
using namespace tts_core;

KokoroRunner::KokoroRunner(KokoroConfig config) : config_(std::move(config)) {
  log::warn(kLogTarget,
            "kelvo-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return ModelLoad "
            "errors. Rebuild with --features kokoro-ort to enable on-device inference.");
}

const Capabilities& KokoroRunner::capabilities() const { return kokoro_capabilities(); }

TtsBackendKind KokoroRunner::backend_kind() const { return TtsBackendKind::of(TtsBackendKind::Family::Kokoro); }

Task<SttResult<AudioOutput>> KokoroRunner::synthesize(SynthesisRequest request) const {
  // These two tests must precede the std::get below, which throws when the request holds another
  // alternative.
  if (std::holds_alternative<requests::SoundEffect>(request)) co_return SttError::unsupported("sound_effects");
  if (std::holds_alternative<requests::Dialogue>(request)) co_return SttError::unsupported("dialogue_multispeaker");
  const VoiceRef& voice = std::get<requests::Text>(request).voice;
  if (std::holds_alternative<voices::Described>(voice)) co_return SttError::unsupported("voicegen_from_text");
  if (std::holds_alternative<voices::Cloned>(voice)) co_return SttError::unsupported("voice_cloning");
  if (std::holds_alternative<voices::Custom>(voice)) co_return SttError::unsupported("custom_voice");
  // Only a Library voice should get this far, since std::get reads its id for the text: id "abc"
  // gives "(voice=abc)".
  co_return SttError::model_load(fmt::format(
      "kelvo-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this revision (voice={}). Rebuild with --features "
      "kokoro-ort once the binding lands.",
      std::get<voices::Library>(voice).id));
}

Task<SttResult<SynthesisStreamPtr>> KokoroRunner::synthesize_stream(SynthesisRequest) const {
  // The request is not examined, so a sound effect gets ModelLoad here but Unsupported from
  // synthesize.
  co_return SttError::model_load(
      "kelvo-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild with --features kokoro-ort once the ORT "
      "binding lands.");
}

Task<SttResult<RealtimeSessionPtr>> KokoroRunner::open_realtime(RealtimeOptions) const {
  co_return SttError::unsupported("realtime_bidirectional");
}

}  // namespace kelvo::tts_runtime_kokoro
