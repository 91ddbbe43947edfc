/*
 * Answers as the Piper backend without producing audio. synthesize sorts a request by kind and
 * then by voice only to choose which error to return, while streaming and realtime ignore their
 * arguments and give one fixed error each. The configuration is stored, but no operation here
 * consults it.
 */
#include "tts_runtime_piper/runner.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "tts_core/capability_tables.hpp"

namespace kelvo::tts_runtime_piper {

using stt_core::SttError;
using stt_core::SttResult;
using namespace tts_core;

PiperRunner::PiperRunner(PiperConfig config) : config_(std::move(config)) {
  log::warn(kLogTarget,
            "kelvo-agents-tts-runtime-piper: built without `piper-ort` feature; synthesize() will return ModelLoad errors. "
            "Rebuild with --features piper-ort to enable on-device inference.");
}

const Capabilities& PiperRunner::capabilities() const { return piper_capabilities(); }

TtsBackendKind PiperRunner::backend_kind() const { return TtsBackendKind::of(TtsBackendKind::Family::Piper); }

Task<SttResult<AudioOutput>> PiperRunner::synthesize(SynthesisRequest request) const {
  // This check and the next must stay ahead of the std::get below, which throws for a request that
  // does not hold Text.
  if (std::holds_alternative<requests::SoundEffect>(request)) co_return SttError::unsupported("sound_effects");
  if (std::holds_alternative<requests::Dialogue>(request)) co_return SttError::unsupported("dialogue_multispeaker");
  // Refers into request, which was taken by value and so lives in the coroutine frame until the
  // end.
  const VoiceRef& voice = std::get<requests::Text>(request).voice;
  // The one voice kind that gets ModelLoad instead of Unsupported. A voice id of "amy" shows up in
  // the text as "(voice=amy)".
  if (const auto* lib = std::get_if<voices::Library>(&voice)) {
    co_return SttError::model_load(fmt::format(
        "kelvo-agents-tts-runtime-piper: ORT pipeline not yet wired in this revision (voice={}). Track upstream "
        "kelvo-infer-runtime-ort completion or enable --features piper-ort once the binding lands.",
        lib->id));
  }
  if (std::holds_alternative<voices::Described>(voice)) co_return SttError::unsupported("voicegen_from_text");
  if (std::holds_alternative<voices::Cloned>(voice)) co_return SttError::unsupported("voice_cloning");
  // Reached by elimination, once library, described and cloned voices are ruled out.
  co_return SttError::unsupported("custom_voice");
}

Task<SttResult<SynthesisStreamPtr>> PiperRunner::synthesize_stream(SynthesisRequest) const {
  // ModelLoad for every request, even for kinds that synthesize refuses as Unsupported.
  co_return SttError::model_load(
      "kelvo-agents-tts-runtime-piper: streaming pipeline pending; rebuild with --features piper-ort once the ORT "
      "binding lands.");
}

Task<SttResult<RealtimeSessionPtr>> PiperRunner::open_realtime(RealtimeOptions) const {
  co_return SttError::unsupported("realtime_bidirectional");
}

}  // namespace kelvo::tts_runtime_piper
