/*
 * Answers as the XTTS backend without contacting any server: the constructor stores the
 * configuration and logs a warning, and each audio operation returns a fixed error. Only defaults
 * does real work, building a configuration for a local server.
 */
#include "tts_runtime_xtts/runner.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

#include "core/log.hpp"
#include "tts_core/capability_tables.hpp"

namespace kelvo::tts_runtime_xtts {

using stt_core::SttError;
using stt_core::SttResult;
using namespace tts_core;

XttsConfig XttsConfig::defaults() {
  XttsConfig c;
  auto parsed = boost::urls::parse_absolute_uri("http://127.0.0.1:8020/");
  // The literal above parses, so this is reached only if someone edits it into something that is
  // not an absolute URI.
  if (!parsed) throw std::logic_error("XTTS endpoint");
  c.endpoint = std::string(parsed->buffer());
  return c;
}

XttsRunner::XttsRunner(XttsConfig config) : config_(std::move(config)) {
  log::warn(kLogTarget,
            "kelvo-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return ModelLoad errors. "
            "Rebuild with --features xtts-http once a colocated Coqui XTTS Python server is running.");
}

const Capabilities& XttsRunner::capabilities() const { return xtts_capabilities(); }

TtsBackendKind XttsRunner::backend_kind() const { return TtsBackendKind::of(TtsBackendKind::Family::XttsV2); }

Task<SttResult<AudioOutput>> XttsRunner::synthesize(SynthesisRequest) const {
  // The request is not inspected, so a sound effect gets ModelLoad here, where the Piper runner
  // answers Unsupported.
  co_return SttError::model_load(
      "kelvo-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet wired in this revision. "
      "Rebuild with --features xtts-http once the binding lands.");
}

Task<SttResult<SynthesisStreamPtr>> XttsRunner::synthesize_stream(SynthesisRequest) const {
  co_return SttError::model_load("kelvo-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http.");
}

Task<SttResult<RealtimeSessionPtr>> XttsRunner::open_realtime(RealtimeOptions) const {
  // Unsupported rather than ModelLoad, so the text does not suggest a rebuild.
  co_return SttError::unsupported("realtime_bidirectional");
}

}  // namespace kelvo::tts_runtime_xtts
