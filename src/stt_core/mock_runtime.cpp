/*
 * Imitates a speech engine without recognising anything: a batch call measures its input and
 * builds one transcript segment from that, while a session turns pushed chunks into partial events
 * and finish into a final one. Session calls write to the sender of a queue whose receiver is
 * shared by the streams that events() returns, so events can be queued before they are read.
 */
#include "stt_core/mock_runtime.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "runtime/run_blocking.hpp"
#include "stt_core/diarizer.hpp"

namespace kelvo::stt_core {

SpeakerDiarizer::~SpeakerDiarizer() = default;

const Capabilities& mock_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c;
    c.batch = true;
    c.streaming_push = true;
    c.realtime_microphone = true;
    c.diarization = DiarizationSupport::SpeakerCount;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = LanguageSupport::every();
    c.punctuation = true;
    c.profanity_filter = false;
    c.max_concurrent_streams = 8;
    c.real_time_factor = 0.0f;
    c.requires_network = false;
    c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                 AudioFormat::of(AudioFormat::Kind::Flac), AudioFormat::of(AudioFormat::Kind::Ogg)};
    c.min_chunk_ms = 20;
    c.partial_results = true;
    c.redaction = false;
    c.vad_endpointing = true;
    c.custom_vocabulary = false;
    c.cost_per_audio_min_usd = 0.0f;
    return c;
  }();
  return caps;
}

namespace {

// n counts bytes for files and encoded buffers but samples for PCM. Only PCM replaces the
// half-second default duration, since nothing is decoded here.
struct Measured {
  std::uint64_t n = 0;
  float duration = 0.5f;
};

SttResult<std::uint64_t> size_of_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SttError::io(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Task<SttResult<Transcript>> MockSttRuntime::transcribe(AudioInput input, TranscribeOptions options) const {
  Measured m;
  if (auto* file = std::get_if<audio_inputs::File>(&input)) {
    std::filesystem::path path = file->path;
    SttResult<std::uint64_t> size = SttError::io("background task failed");
    try {
      // The lambda owns its copy of the path, so the blocking work does not refer to this
      // coroutine's frame.
      auto measure = [path] { return size_of_file(path); };
      size = co_await runtime::run_blocking(std::move(measure));
    } catch (const boost::system::system_error&) {
      throw;  // cancelled
    } catch (const std::exception&) {
      size = SttError::io("background task failed");
    }
    if (!size) co_return size.error();
    m.n = *size;
  } else if (auto* enc = std::get_if<audio_inputs::Encoded>(&input)) {
    m.n = enc->data.size();
  } else {
    const auto& pcm = std::get<audio_inputs::Pcm>(input);
    m.n = pcm.samples.size();
    const float denom = static_cast<float>(pcm.sample_rate) * static_cast<float>(pcm.channels);
    // 32000 samples at 16000 Hz in 2 channels give 1.0 second; a zero rate or channel count gives
    // 0 instead of a division by zero.
    m.duration = (pcm.sample_rate == 0 || pcm.channels == 0) ? 0.0f : static_cast<float>(m.n) / denom;
  }
  Transcript t;
  t.text = text_ ? *text_ : fmt::format("mock transcript ({} bytes)", m.n);
  t.segments.push_back(TranscriptSegment{t.text, 0, saturating_ms(m.duration * 1000.0f), {}, std::nullopt, std::nullopt});
  // A language asked for in the call wins over the runtime's own.
  t.language = options.language ? options.language : language_;
  t.duration_secs = m.duration;
  t.backend = backend_kind();
  t.model_id = "mock-stt-1";
  co_return t;
}

Task<SttResult<StreamingSessionPtr>> MockSttRuntime::open_stream(StreamOptions) const {
  co_return StreamingSessionPtr(std::make_unique<MockSttSession>(text_));
}

MockSttSession::MockSttSession(std::optional<std::string> text, std::pair<ItemSender, ItemReceiver> queue)
    : text_(text ? std::move(*text) : std::string("mock transcript (0 bytes)")),
      tx_(std::move(queue.first)),
      rx_(std::make_shared<ItemReceiver>(std::move(queue.second))) {}

Task<SttResult<void>> MockSttSession::push_audio(Bytes chunk) {
  // Partials report the running total, not the chunk: 160 bytes on top of 320 give "(partial
  // 480)".
  total_ += chunk.size();
  (void)tx_.try_send(StreamEvent(stream_events::Partial{fmt::format("(partial {})", total_), 0, 0, {}}));
  co_return SttResult<void>();
}

Task<SttResult<void>> MockSttSession::finish() {
  // The flag keeps a repeated finish from queueing a second final event. The sender stays in
  // place, so the stream ends only after close.
  if (!finished_) {
    finished_ = true;
    (void)tx_.try_send(StreamEvent(stream_events::Final{TranscriptSegment{text_, 0, 0, {}, std::nullopt, 1.0f}}));
  }
  co_return SttResult<void>();
}

Task<SttResult<void>> MockSttSession::close() {
  // A sender whose queue nobody reads takes the place of the real one, so later pushes queue
  // nothing and the stream ends after what is already there.
  auto fresh = runtime::mpsc::unbounded_channel<StreamItem>();
  // No final event is queued here; a caller who wants one calls finish first.
  tx_ = std::move(fresh.first);
  co_return SttResult<void>();
}

// Streams from repeated calls draw on one receiver, so an item taken by one is not seen by the
// others.
EventStreamPtr MockSttSession::events() { return stream_over(rx_); }

}  // namespace kelvo::stt_core
