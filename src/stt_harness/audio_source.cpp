#include "stt_harness/audio_source.hpp"

#include <cmath>

#include "stt_core/decode.hpp"

namespace kelvo::stt_harness {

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
    const std::size_t n = pcm.samples.size();
    if (n >= c) {
      samples_.resize(n / c);
      for (std::size_t i = 0; i < samples_.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) sum += pcm.samples[i * c + k];
        samples_[i] = sum / static_cast<float>(c);
      }
    }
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
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(to_i16(chunk[i]));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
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
  auto decoded = stt_core::decode_to_pcm(std::move(input));
  if (!decoded) return SttHarnessError::stt(decoded.error());
  return AudioSourcePtr(std::make_unique<PcmAudioSource>(std::move(*decoded)));
}

}  // namespace kelvo::stt_harness
