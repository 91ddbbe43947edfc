/*
 * Stands in for a client of a MOSS server: variant names can be converted both ways, but
 * synthesis, streaming and realtime calls end in a ModelLoad error without reading their argument.
 * Both conversions walk one shared table, so a name that is printed can be parsed back.
 */
#include "tts_runtime_moss/runner.hpp"

#include "core/log.hpp"
#include "tts_core/capability_tables.hpp"

namespace kelvo::tts_runtime_moss {

using stt_core::SttError;
using stt_core::SttResult;
using namespace tts_core;

namespace {
// A new enumerator needs a row here and a larger count. A count above the number of rows would add
// a row with an empty name and the first enumerator, and parsing "" would then succeed.
constexpr std::array<std::pair<std::string_view, MossVariant>, 6> kVariants = {{
    {"delay_8b", MossVariant::Delay8b},
    {"local_1_7b", MossVariant::Local1_7b},
    {"tssd", MossVariant::Tssd},
    {"voice_generator", MossVariant::VoiceGenerator},
    {"sound_effect", MossVariant::SoundEffect},
    {"realtime", MossVariant::Realtime},
}};
}  // namespace

std::string_view moss_variant_name(MossVariant variant) noexcept {
  for (const auto& [name, v] : kVariants)
    if (v == variant) return name;
  // Reached only for a value with no row in the table; the result is then a real name that parses
  // to Local1_7b.
  return "local_1_7b";
}

std::optional<MossVariant> parse_moss_variant(std::string_view name) noexcept {
  for (const auto& [n, v] : kVariants)
    if (n == name) return v;
  // Unlike the lookup above there is no default, so "TSSD" gives nullopt and the caller decides.
  return std::nullopt;
}

MossRunner::MossRunner(MossConfig config) : config_(std::move(config)) {
  log::warn(kLogTarget,
            "kelvo-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return ModelLoad errors. "
            "Rebuild with --features moss-http once a colocated MOSS-TTS server is running.");
}

const Capabilities& MossRunner::capabilities() const { return moss_capabilities(); }

TtsBackendKind MossRunner::backend_kind() const { return TtsBackendKind::of(TtsBackendKind::Family::MossTts); }

Task<SttResult<AudioOutput>> MossRunner::synthesize(SynthesisRequest) const {
  co_return SttError::model_load(
      "kelvo-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired in this revision. "
      "Rebuild with --features moss-http once the binding lands.");
}

Task<SttResult<SynthesisStreamPtr>> MossRunner::synthesize_stream(SynthesisRequest) const {
  co_return SttError::model_load(
      "kelvo-agents-tts-runtime-moss: streaming HTTP client pending; rebuild with --features moss-http once the "
      "binding lands.");
}

Task<SttResult<RealtimeSessionPtr>> MossRunner::open_realtime(RealtimeOptions) const {
  co_return SttError::model_load(
      "kelvo-agents-tts-runtime-moss: realtime WS client pending; rebuild with --features moss-http once the binding "
      "lands.");
}

}  // namespace kelvo::tts_runtime_moss
