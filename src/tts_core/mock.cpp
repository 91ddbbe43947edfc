/*
 * A text-to-speech backend without model or network: it derives a length from the request and
 * answers with that much silence, as one output or as chunks, while realtime sessions answer each
 * call with fixed events. stream_now queues all chunks and drops the sender before the stream is
 * returned, so no task has to feed it. Streams and sessions share their queues with the readers
 * they hand out, and close() swaps one end of the queue under a mutex. The phonemizer is
 * independent of this and splits text into characters.
 */
#include "tts_core/mock.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "tts_core/capability_tables.hpp"

namespace kelvo::tts_core {

namespace {

// The receiving side a mock stream reads, replaced as a whole by close().
struct ChunkSlot {
  std::mutex m;
  std::shared_ptr<runtime::mpsc::Receiver<ChunkItem>> rx;

  // Returns a shared copy, so a read that is already waiting keeps its queue alive after close()
  // has put another in place. The lock is not held during that wait.
  std::shared_ptr<runtime::mpsc::Receiver<ChunkItem>> current() {
    std::lock_guard lock(m);
    return rx;
  }
};

class SlotStream final : public ChunkStream {
 public:
  explicit SlotStream(std::shared_ptr<ChunkSlot> slot) : slot_(std::move(slot)) {}
  // Looks the queue up on each call, so a stream handed out before close() moves to the
  // replacement too and ends.
  Task<std::optional<ChunkItem>> next() override { return detail::recv_item(slot_->current()); }

 private:
  std::shared_ptr<ChunkSlot> slot_;
};

class MockSynthesisStream final : public SynthesisStream {
 public:
  // The format is mono 32-bit float, which is why stream_now writes four bytes per sample.
  MockSynthesisStream(runtime::mpsc::Receiver<ChunkItem> rx, std::uint32_t rate)
      : slot_(std::make_shared<ChunkSlot>()), format_(AudioFormat::pcm(rate, 1, stt_core::SampleFormat::F32)) {
    slot_->rx = std::make_shared<runtime::mpsc::Receiver<ChunkItem>>(std::move(rx));
  }
  const Capabilities& capabilities() const override { return mock_capabilities(); }
  const AudioFormat& format() const override { return format_; }
  // Every call reads the same queue.
  ChunkStreamPtr events() override { return std::make_unique<SlotStream>(slot_); }
  // Queued chunks are dropped: the queue is replaced by one that has no sender.
  Task<SttResult<void>> close() override {
    auto slot = slot_;
    auto [tx, rx] = runtime::mpsc::unbounded_channel<ChunkItem>();
    auto fresh = std::make_shared<runtime::mpsc::Receiver<ChunkItem>>(std::move(rx));
    // Declared outside the locked block so that the old queue and its chunks are released after
    // the mutex is.
    std::shared_ptr<runtime::mpsc::Receiver<ChunkItem>> old;
    {
      std::lock_guard lock(slot->m);
      old = std::exchange(slot->rx, std::move(fresh));
    }
    co_return SttResult<void>();
  }

 private:
  std::shared_ptr<ChunkSlot> slot_;
  AudioFormat format_;
};

class MockRealtimeSession final : public RealtimeSession {
 public:
  explicit MockRealtimeSession(std::uint32_t rate) : rate_(rate) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<RealtimeItem>();
    tx_ = std::make_unique<runtime::mpsc::Sender<RealtimeItem>>(std::move(tx));
    rx_ = std::make_shared<runtime::mpsc::Receiver<RealtimeItem>>(std::move(rx));
  }

  const Capabilities& capabilities() const override { return mock_capabilities(); }

  // Answers with the text, a chunk of silence and Done. Each send locks on its own, so events of
  // concurrent pushes may interleave.
  Task<SttResult<void>> push_text(std::string text) override {
    using namespace realtime_events;
    send(OutboundText{std::move(text), true});
    AudioChunk chunk;
    chunk.seq = 0;
    chunk.is_final = true;
    // A quarter second of four-byte samples: at 24000 Hz, 6000 samples or 24000 zero bytes.
    chunk.bytes = Bytes::adopt(std::string(static_cast<std::size_t>(rate_ / 4) * 4, '\0'));
    send(AudioOut{std::move(chunk)});
    send(Done{});
    co_return SttResult<void>();
  }
  Task<SttResult<void>> push_audio(Bytes) override {
    send(realtime_events::InboundTranscript{"(mock transcript)", false});
    co_return SttResult<void>();
  }
  Task<SttResult<void>> commit_input() override {
    send(realtime_events::UserSpeechEnded{});
    co_return SttResult<void>();
  }
  Task<SttResult<void>> interrupt() override {
    send(realtime_events::BargeIn{});
    co_return SttResult<void>();
  }
  // The first queue loses its last sender, so its stream ends after what is queued; later
  // sends go to a queue nobody reads.
  Task<SttResult<void>> close() override {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<RealtimeItem>();
    // The old sender is destroyed after the lock is released; only then does the first queue
    // close.
    std::unique_ptr<runtime::mpsc::Sender<RealtimeItem>> old;
    {
      std::lock_guard lock(m_);
      old = std::exchange(tx_, std::make_unique<runtime::mpsc::Sender<RealtimeItem>>(std::move(tx)));
    }
    co_return SttResult<void>();
  }
  // Every call reads the same queue.
  RealtimeStreamPtr events() override { return stream_over(rx_); }

 private:
  // The lock keeps close() from replacing the sender during a send. The result is ignored, so a
  // push after close still reports success.
  void send(RealtimeEvent event) {
    std::lock_guard lock(m_);
    (void)tx_->try_send(RealtimeItem(std::move(event)));
  }

  std::uint32_t rate_;
  std::mutex m_;
  std::unique_ptr<runtime::mpsc::Sender<RealtimeItem>> tx_;
  std::shared_ptr<runtime::mpsc::Receiver<RealtimeItem>> rx_;
};

}  // namespace

const Capabilities& MockTts::capabilities() const { return mock_capabilities(); }

TtsBackendKind MockTts::backend_kind() const { return TtsBackendKind::custom("mock"); }

// 80 characters count as one second, with a floor of 0.1 s that applies below 8 characters, and
// the extra silence is added on top. 160 characters with 500 ms extra give 2.5 s, or 60000 samples
// at 24000 Hz; fractions of a sample are cut off.
std::size_t MockTts::sample_count(const SynthesisRequest& request) const {
  const float chars = static_cast<float>(request_chars(request));
  const float secs = std::max(chars / 80.0f, 0.1f) + static_cast<float>(extra_silence_ms_) / 1000.0f;
  return static_cast<std::size_t>(secs * static_cast<float>(sample_rate_));
}

AudioOutput MockTts::synthesize_now(const SynthesisRequest& request) const {
  const std::size_t n = sample_count(request);
  AudioOutput out;
  out.samples.assign(n, 0.0f);
  out.sample_rate = sample_rate_;
  out.channels = 1;
  out.model_id = "mock-tts-1";
  // Only a text request with a library voice reports a voice id; other requests leave the field as
  // it was.
  if (const auto* t = std::get_if<requests::Text>(&request)) {
    if (const auto* lib = std::get_if<voices::Library>(&t->voice)) out.voice_id_used = lib->id;
  }
  out.backend = backend_kind();
  out.cost_usd = 0.0f;
  out.format = AudioFormat::pcm(sample_rate_, 1, stt_core::SampleFormat::F32);
  // A rate of 0 would otherwise divide zero by zero and give NaN.
  out.duration_secs = sample_rate_ == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(sample_rate_);
  out.characters_processed = static_cast<std::uint32_t>(request_chars(request));
  return out;
}

SynthesisStreamPtr MockTts::stream_now(const SynthesisRequest& request) const {
  const std::size_t n = sample_count(request);
  auto [tx, rx] = runtime::mpsc::unbounded_channel<ChunkItem>();
  // Without samples the loop would queue nothing, so one empty chunk carries the final mark.
  if (n == 0) {
    (void)tx.try_send(ChunkItem(AudioChunk{0, true, Bytes(), {}}));
  } else {
    // A tenth of a second per chunk, but at least one sample: below 10 Hz the division gives 0 and
    // the loop would not advance.
    const std::size_t piece = std::max<std::size_t>(sample_rate_ / 10, 1);
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < n; at += piece) {
      // The last chunk takes what is left: 6000 samples at 24000 Hz become 2400, 2400 and 1200,
      // the third marked final.
      const std::size_t len = std::min(piece, n - at);
      (void)tx.try_send(ChunkItem(AudioChunk{seq++, at + len == n, Bytes::adopt(std::string(len * 4, '\0')), {}}));
    }
  }
  // `tx` is destroyed on return, so the stream ends after the queued chunks instead of waiting.
  return std::make_unique<MockSynthesisStream>(std::move(rx), sample_rate_);
}

Task<SttResult<AudioOutput>> MockTts::synthesize(SynthesisRequest request) const {
  co_return synthesize_now(request);
}

Task<SttResult<SynthesisStreamPtr>> MockTts::synthesize_stream(SynthesisRequest request) const {
  co_return stream_now(request);
}

Task<SttResult<RealtimeSessionPtr>> MockTts::open_realtime(RealtimeOptions) const {
  co_return RealtimeSessionPtr(std::make_unique<MockRealtimeSession>(sample_rate_));
}

// Each character that is not white space becomes a token, and ipa is the tokens joined: "a b"
// gives "a", "b" and "ab".
PhonemizedText MockPhonemizer::phonemize_now(std::string_view text) {
  PhonemizedText out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = text::decode_utf8(text, i);
    // Advances by at least one byte, so the loop ends even if decoding reports length 0. Invalid
    // bytes are kept as tokens, since only valid white space is skipped.
    const std::size_t len = d.length > 0 ? d.length : 1;
    if (!(d.valid && text::is_white_space(d.code_point))) {
      std::string token(text.substr(i, len));
      out.ipa += token;
      out.tokens.push_back(std::move(token));
    }
    i += len;
  }
  return out;
}

// The language is ignored; the result depends on the text alone.
Task<SttResult<PhonemizedText>> MockPhonemizer::phonemize(std::string text, std::string) const {
  co_return phonemize_now(text);
}

}  // namespace kelvo::tts_core
