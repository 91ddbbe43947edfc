/*
 * Describes a local whisper backend and answers each request to it with an error. The constructor
 * stores the config and checks only that the model path exists; transcribe() and open_stream()
 * look at neither the config nor the audio. default_thread_count() stands apart from the class and
 * derives a thread count from the processors the program may use.
 */
#include "stt_runtime_whisper/whisper_runner.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/format.hpp"
#include "core/log.hpp"

namespace kelvo::stt_runtime_whisper {

using stt_core::AudioFormat;
using stt_core::SttError;

const stt_core::Capabilities& whisper_capabilities() {
  static const stt_core::Capabilities caps = [] {
    stt_core::Capabilities c;
    c.batch = true;
    c.streaming_push = false;
    c.realtime_microphone = false;
    c.diarization = stt_core::DiarizationSupport::None;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = stt_core::LanguageSupport::every();
    c.punctuation = true;
    c.profanity_filter = false;
    c.max_concurrent_streams = 1;
    c.real_time_factor = 0.4f;
    c.requires_network = false;
    c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                 AudioFormat::of(AudioFormat::Kind::Flac), AudioFormat::of(AudioFormat::Kind::Ogg),
                                 AudioFormat::of(AudioFormat::Kind::Mp4), AudioFormat::of(AudioFormat::Kind::Webm)};
    c.partial_results = false;
    c.redaction = false;
    c.vad_endpointing = false;
    c.custom_vocabulary = false;
    c.cost_per_audio_min_usd = 0.0f;
    return c;
  }();
  return caps;
}

WhisperRunner::WhisperRunner(WhisperConfig config) : config_(std::move(config)) {
  // With an error_code, exists() reports a failed lookup through ec instead of throwing, so a path
  // that cannot be examined gets the same warning as a missing one.
  std::error_code ec;
  const bool exists = std::filesystem::exists(config_.model_path, ec);
  if (!exists || ec) log::warn(kLogTarget, kMissingModel, "path", text::debug_quote(config_.model_path.native()));
}

Task<stt_core::SttResult<stt_core::Transcript>> WhisperRunner::transcribe(stt_core::AudioInput,
                                                                         stt_core::TranscribeOptions options) const {
  // Tested first, so a caller asking for speakers gets the unsupported error and not the
  // model-load one.
  if (options.diarize) co_return SttError::unsupported("diarization");
  co_return SttError::model_load(
      "kelvo-agents-stt-runtime-whisper built without the `whisper-cpp` feature; rebuild it with that engine feature "
      "(or one of its GPU variants cuda, metal or coreml) to enable local transcription");
}

Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> WhisperRunner::open_stream(stt_core::StreamOptions) const {
  co_return SttError::unsupported("streaming_push");
}

std::uint16_t default_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The mask counts only the processors it may run on: pinned to 2
  // of 16, the result is 2. The call can fail, for instance when the kernel's mask is larger than
  // cpu_set_t, and the next source is tried.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    // The cap keeps the cast to 16 bits from wrapping.
    if (n > 0) return static_cast<std::uint16_t>(std::min(n, 65535));
  }
  // Returns 0 when the count is unknown, which leads to the fixed 4 below, the same as the default
  // of WhisperConfig::n_threads.
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return static_cast<std::uint16_t>(std::min(hw, 65535u));
  return 4;
}

}  // namespace kelvo::stt_runtime_whisper
