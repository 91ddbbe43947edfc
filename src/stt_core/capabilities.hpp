#pragma once
// What a speech-to-text backend is and what it can do: its family, how it reaches its engine,
// and one static capability record per backend.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stt_core/audio_format.hpp"

namespace kelvo::stt_core {

// Shared with text-to-speech. In order (numeric values 0 to 3).
enum class TransportKind : std::uint8_t { Rest, Websocket, LocalModel, Hybrid };
// "rest", "websocket", "local_model", "hybrid".
std::string_view transport_kind_name(TransportKind kind) noexcept;

// The backend family; Custom carries its own name ("mock").
class SttBackendKind {
 public:
  enum class Family : std::uint8_t { OpenAi, Deepgram, AssemblyAi, WhisperLocal, Custom };

  static SttBackendKind openai() { return SttBackendKind(Family::OpenAi, {}); }
  static SttBackendKind deepgram() { return SttBackendKind(Family::Deepgram, {}); }
  static SttBackendKind assemblyai() { return SttBackendKind(Family::AssemblyAi, {}); }
  static SttBackendKind whisper_local() { return SttBackendKind(Family::WhisperLocal, {}); }
  static SttBackendKind custom(std::string name) { return SttBackendKind(Family::Custom, std::move(name)); }

  SttBackendKind() = default;
  Family family() const noexcept { return family_; }
  // "openai", "deepgram", "assemblyai", "whisper_local", or a custom backend's own name.
  std::string_view name() const noexcept;

  friend bool operator==(const SttBackendKind&, const SttBackendKind&) = default;

 private:
  SttBackendKind(Family family, std::string custom) : family_(family), custom_(std::move(custom)) {}
  Family family_ = Family::Custom;
  std::string custom_;
};

enum class DiarizationSupport : std::uint8_t { None, SpeakerCount, NamedSpeakers };
// "none", "speaker_count", "named_speakers".
std::string_view diarization_support_name(DiarizationSupport support) noexcept;

// All languages, or an ordered subset of codes.
struct LanguageSupport {
  bool all = true;
  std::vector<std::string_view> codes;  // static texts

  static LanguageSupport every() { return {}; }
  static LanguageSupport subset(std::vector<std::string_view> codes) { return LanguageSupport{false, std::move(codes)}; }
};
// {"kind": "all"} or {"kind": "subset", "codes": [...]}.
json::Value to_json(const LanguageSupport& languages);

struct Capabilities {
  bool batch = false;
  bool streaming_push = false;
  bool realtime_microphone = false;
  DiarizationSupport diarization = DiarizationSupport::None;
  bool word_timestamps = false;
  bool utterance_timestamps = false;
  bool language_detection = false;
  LanguageSupport languages;
  bool punctuation = false;
  bool profanity_filter = false;
  std::optional<std::uint32_t> max_audio_secs;
  std::optional<std::uint16_t> max_concurrent_streams;
  std::optional<float> real_time_factor;
  bool requires_network = false;
  std::vector<AudioFormat> supported_audio_formats;
  std::optional<std::uint32_t> min_chunk_ms;
  bool partial_results = false;
  bool redaction = false;
  bool vad_endpointing = false;
  bool custom_vocabulary = false;
  std::optional<float> cost_per_audio_min_usd;
};

// The record's 21 keys; optional numbers as numbers or null.
json::Value to_json(const Capabilities& caps);

// A 32-bit float as JSON: the value widened to double precision (0.4f reads
// 0.4000000059604645), null when not finite.
json::Value f32_json(float value);
json::Value f32_json(const std::optional<float>& value);

}  // namespace kelvo::stt_core
