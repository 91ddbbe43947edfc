#include "stt_harness/audio_source.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fresh_pages.hpp"
#include "stt_core/decode.hpp"

namespace kelvo::stt_harness {

namespace {

// Averages whole frames of `c` interleaved channels: each sum starts at 0 and adds the
// frame's samples in order in single precision, then is divided by c. (Starting at 0 is not
// idle: 0 + -0 is +0, so silence written as -0 averages to +0.)
void downmix(const float* in, std::size_t frames, std::size_t c, float* out) {
  std::size_t i = 0;
  if (c == 2) {
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    const __m128 half = _mm_set1_ps(0.5f);  // dividing by 2 and halving give the same bits
    for (; i + 4 <= frames; i += 4) {
      const __m128 a = _mm_loadu_ps(in + 2 * i);
      const __m128 b = _mm_loadu_ps(in + 2 * i + 4);
      const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_storeu_ps(out + i, _mm_mul_ps(_mm_add_ps(_mm_add_ps(zero, left), right), half));
    }
#endif
  }
  const float divisor = static_cast<float>(c);
  for (; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < c; ++k) sum += in[i * c + k];
    out[i] = sum / divisor;
  }
}

// Little-endian 16-bit PCM of `n` floats, as `to_i16` makes each.
void to_pcm16(const float* in, std::size_t n, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-1.0f);
  const __m128 hi = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  for (; i + 8 <= n; i += 8) {
    __m128 a = _mm_loadu_ps(in + i);
    __m128 b = _mm_loadu_ps(in + i + 4);
    a = _mm_and_ps(a, _mm_cmpord_ps(a, a));  // NaN becomes 0
    b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    a = _mm_mul_ps(_mm_min_ps(_mm_max_ps(a, lo), hi), scale);
    b = _mm_mul_ps(_mm_min_ps(_mm_max_ps(b, lo), hi), scale);
    // Cut toward zero; within ±32767 the saturating pack changes nothing.
    const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
  }
#endif
  for (; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(to_i16(in[i]));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
}

// Decodes straight into the mono recording: each decoded block is downmixed while it is
// still in cache, so the interleaved samples are never kept whole.
class MonoRecording final : public stt_core::PcmSink {
 public:
  void begin(std::uint32_t rate, std::uint16_t channels, std::size_t expected) override {
    pcm.sample_rate = rate;
    channels_ = channels;
    pcm.samples.reserve(channels_ >= 2 ? expected / channels_ + 1 : expected);
  }
  void append(const float* samples, std::size_t n) override {
    ahead_.before_growth(pcm.samples, channels_ >= 2 ? n / channels_ : n);
    if (channels_ < 2) {
      pcm.samples.insert(pcm.samples.end(), samples, samples + n);
      return;
    }
    const std::size_t frames = n / channels_;
    const std::size_t at = pcm.samples.size();
    pcm.samples.resize(at + frames);
    downmix(samples, frames, channels_, pcm.samples.data() + at);
  }

  // The recording, mono once two or more channels were averaged.
  stt_core::PcmAudio pcm;

 private:
  std::size_t channels_ = 0;
  pages::AheadOfWrites ahead_;
};

}  // namespace

std::int16_t to_i16(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  const float scaled = clamped * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

PcmAudioSource::PcmAudioSource(stt_core::PcmAudio pcm) {
  const std::size_t c = pcm.channels;
  if (c >= 2) {
    // Samples after the last whole frame are dropped.
    samples_.resize(pcm.samples.size() / c);
    downmix(pcm.samples.data(), samples_.size(), c, samples_.data());
  } else {
    samples_ = std::move(pcm.samples);
  }
  sample_rate_ = pcm.sample_rate <= 1 ? 1 : pcm.sample_rate;
  const std::size_t per = sample_rate_ / 10;
  chunk_samples_ = per <= 1 ? 1 : per;
}

std::optional<SourceChunk> PcmAudioSource::next_chunk_now() {
  if (position_ >= samples_.size()) return std::nullopt;
  const std::size_t end = std::min(samples_.size(), position_ + chunk_samples_);
  std::vector<float> chunk(samples_.begin() + static_cast<std::ptrdiff_t>(position_),
                           samples_.begin() + static_cast<std::ptrdiff_t>(end));
  position_ = end;
  std::string bytes(chunk.size() * 2, '\0');
  to_pcm16(chunk.data(), chunk.size(), bytes.data());
  return SourceChunk{std::move(chunk), sample_rate_, 1, stt_core::Bytes::adopt(std::move(bytes))};
}

Task<HarnessResult<std::optional<SourceChunk>>> PcmAudioSource::next_chunk() { co_return next_chunk_now(); }

stt_core::AudioFormat PcmAudioSource::format() const {
  return stt_core::AudioFormat::pcm(sample_rate_, 1, stt_core::SampleFormat::I16);
}

HarnessResult<AudioSourcePtr> audio_source_from_input(stt_core::AudioInput input) {
  if (auto* pcm = std::get_if<stt_core::audio_inputs::Pcm>(&input)) {
    return AudioSourcePtr(std::make_unique<PcmAudioSource>(stt_core::PcmAudio{std::move(pcm->samples), pcm->sample_rate, pcm->channels}));
  }
  MonoRecording recording;
  auto decoded = stt_core::decode_into(std::move(input), recording);
  if (!decoded) return SttHarnessError::stt(decoded.error());
  // Already mono: the source takes it as it is.
  recording.pcm.channels = 1;
  return AudioSourcePtr(std::make_unique<PcmAudioSource>(std::move(recording.pcm)));
}

}  // namespace kelvo::stt_harness
