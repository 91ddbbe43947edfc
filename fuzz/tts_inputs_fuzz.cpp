// Outside input of text-to-speech: ElevenLabs output-format texts (configuration a user
// writes), the speaking tool's arguments (what a model sends) and the samples the WAV
// encoder is handed. Whatever the bytes, an output format is mp3, mulaw 8000 or mono 16-bit
// PCM; arguments that read give back their text; a WAV is its header plus two bytes a sample,
// or a refusal when the samples do not fill whole frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "tts_core/wav.hpp"
#include "tts_runtime_elevenlabs/output_format.hpp"
#include "tts_tool/speak_args.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  using K = stt_core::AudioFormat::Kind;
  const stt_core::AudioFormat f = tts_runtime_elevenlabs::parse_output_format(text);
  check(f.kind == K::Mp3 || f.kind == K::Mulaw || f.kind == K::Pcm);
  if (f.kind == K::Pcm) check(text.size() > 3 && text.starts_with("pcm_") && f.channels == 1);
  if (f.kind == K::Mulaw) check(f.sample_rate == 8000 && text.starts_with("ulaw"));

  if (auto value = json::parse(text)) {
    if (auto args = tts_tool::read_speak_args(*value)) {
      check(value->is_object() || value->is_array());
      const json::Value& t = value->is_object() ? (*value)["text"] : (*value)[0];
      check(t.is_string() && t.get<std::string>() == args->text);
    }
  }

  if (size >= 2) {
    const std::uint16_t channels = data[0] % 24;
    const std::uint32_t rate = static_cast<std::uint32_t>(data[1]) * 1000;
    std::vector<float> samples((size - 2) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data + 2, samples.size() * sizeof(float));
    auto wav = tts_core::encode_wav(samples, rate, channels);
    const std::size_t frame = channels == 0 ? 1 : channels;
    if (samples.size() % frame != 0) {
      check(!wav);
    } else {
      check(wav && wav->size() == (frame > 2 ? 68u : 44u) + 2 * samples.size());
    }
  }
  return 0;
}
