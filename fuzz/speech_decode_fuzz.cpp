// Any byte string handed to the decoder as encoded audio: it either fails with an audio-decode
// error naming its step or gives samples whose count is a whole number of frames, never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stt_core/decode.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::stt_core;
  static const AudioFormat kHints[] = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                       AudioFormat::of(AudioFormat::Kind::Ogg), AudioFormat::of(AudioFormat::Kind::Mp4)};
  if (size == 0) return 0;
  const AudioFormat hint = kHints[data[0] % 4];
  auto pcm = decode_to_pcm(audio_bytes(Bytes::copy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)), hint));
  if (!pcm) {
    check(pcm.error().kind() == SttErrorKind::AudioDecode);
    check(!pcm.error().message().empty());
    return 0;
  }
  check(pcm->channels > 0 && pcm->sample_rate > 0);
  check(pcm->samples.size() % pcm->channels == 0);
  return 0;
}
