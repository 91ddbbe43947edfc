/*
 * Pins the JSON, names and display texts of the plain speech records: formats, segments,
 * transcripts, capabilities, stream events and errors. Most tests walk a table of values beside
 * their expected output, and compare whole strings so that a renamed, missing or extra key shows
 * up. Absent and non-finite numbers, the merging of metadata and the conversion of seconds to
 * milliseconds get cases of their own.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "stt_core/audio_format.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_core/stream_event.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_core/transcript.hpp"

namespace kelvo::stt_core {
namespace {

std::string dump(const json::Value& v) { return json::dump(v); }

// PCM and WAV share the extension "wav", while mu-law gets "raw". Only PCM and mu-law write a
// sample rate; the other kinds write nothing but their kind.
TEST(SpeechRecords, AudioFormatsWriteTheirKindAndOnlyTheirOwnFields) {
  struct Case {
    AudioFormat format;
    std::string json;
    std::string_view extension;
  };
  const Case cases[] = {
      {AudioFormat::pcm(16000, 1, SampleFormat::I16), R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":16000})", "wav"},
      {AudioFormat::pcm(48000, 2, SampleFormat::F32), R"({"channels":2,"kind":"pcm","sample":"f32","sample_rate":48000})", "wav"},
      {AudioFormat::of(AudioFormat::Kind::Wav), R"({"kind":"wav"})", "wav"},
      {AudioFormat::mulaw(8000), R"({"kind":"mulaw","sample_rate":8000})", "raw"},
      {AudioFormat::of(AudioFormat::Kind::Mp3), R"({"kind":"mp3"})", "mp3"},
      {AudioFormat::of(AudioFormat::Kind::Flac), R"({"kind":"flac"})", "flac"},
      {AudioFormat::of(AudioFormat::Kind::Ogg), R"({"kind":"ogg"})", "ogg"},
      {AudioFormat::of(AudioFormat::Kind::Opus), R"({"kind":"opus"})", "opus"},
      {AudioFormat::of(AudioFormat::Kind::Webm), R"({"kind":"webm"})", "webm"},
      {AudioFormat::of(AudioFormat::Kind::Mp4), R"({"kind":"mp4"})", "mp4"},
      {AudioFormat::of(AudioFormat::Kind::Aac), R"({"kind":"aac"})", "aac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(to_json(c.format)), c.json);
    // The format's name is printed on failure, since several cases share an extension.
    EXPECT_EQ(c.format.extension(), c.extension) << c.format.name();
  }
}

TEST(SpeechRecords, SegmentsKeepEveryKeyAndWidenSingleFloats) {
  // Unset optionals are written as null and an empty word list as [], so readers find the same
  // keys in every segment.
  TranscriptSegment bare{"hi", 0, 500, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(dump(to_json(bare)), R"({"confidence":null,"end_ms":500,"speaker":null,"start_ms":0,"text":"hi","words":[]})");

  // One word has a NaN confidence, which JSON cannot hold, and must come out as null.
  TranscriptSegment full{"a b", 10, 20, {{"a", 10, 15, 0.9f}, {"b", 15, 20, std::nanf("")}}, SpeakerTag{3, "Ann"}, 0.4f};
  const json::Value j = to_json(full);
  // The float is widened to double without rounding, so 0.4f reads back as 0.4000000059604645 and
  // not 0.4.
  EXPECT_EQ(j["confidence"].get<double>(), 0.4000000059604645);
  EXPECT_EQ(j["words"][0]["confidence"].get<double>(), 0.8999999761581421);
  EXPECT_TRUE(j["words"][1]["confidence"].is_null());
  EXPECT_EQ(dump(j["speaker"]), R"({"id":3,"label":"Ann"})");
  EXPECT_EQ(dump(to_json(SpeakerTag{2, std::nullopt})), R"({"id":2,"label":null})");
}

TEST(SpeechRecords, TranscriptsNameTheirBackend) {
  Transcript t;
  t.text = "x";
  t.backend = SttBackendKind::custom("mock");
  // Infinity has no JSON form either, so the duration is written as null.
  t.duration_secs = std::numeric_limits<float>::infinity();
  EXPECT_EQ(dump(to_json(t)), R"({"backend":"mock","cost_usd":null,"duration_secs":null,"language":null,"model_id":null,"segments":[],"text":"x"})");
  struct Case {
    SttBackendKind kind;
    std::string_view name;
  };
  const Case kinds[] = {{SttBackendKind::openai(), "openai"},
                        {SttBackendKind::deepgram(), "deepgram"},
                        {SttBackendKind::assemblyai(), "assemblyai"},
                        {SttBackendKind::whisper_local(), "whisper_local"},
                        {SttBackendKind::custom("mine"), "mine"}};
  // The four built-in backends have fixed names, while a custom one reports the string it was made
  // with.
  for (const auto& k : kinds) EXPECT_EQ(k.kind.name(), k.name);
  EXPECT_EQ(transport_kind_name(TransportKind::LocalModel), "local_model");
  EXPECT_EQ(diarization_support_name(DiarizationSupport::SpeakerCount), "speaker_count");
}

TEST(SpeechRecords, CapabilitiesWriteTwentyOneKeys) {
  Capabilities c;
  // An empty subset is not the same as all languages: it keeps its "codes" key with an empty list,
  // whereas every() writes only its kind.
  c.languages = LanguageSupport::subset({});
  c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::mulaw(8000)};
  c.max_concurrent_streams = 8;
  c.real_time_factor = 0.4f;
  const json::Value j = to_json(c);
  // The count catches a field added to or dropped from the JSON even where no line below looks at
  // it.
  EXPECT_EQ(j.size(), 21u);
  EXPECT_EQ(dump(j["languages"]), R"({"codes":[],"kind":"subset"})");
  EXPECT_EQ(dump(j["supported_audio_formats"]), R"([{"kind":"wav"},{"kind":"mulaw","sample_rate":8000}])");
  EXPECT_EQ(j["max_concurrent_streams"], 8);
  EXPECT_TRUE(j["max_audio_secs"].is_null());
  EXPECT_EQ(j["real_time_factor"].get<double>(), 0.4000000059604645);
  EXPECT_EQ(dump(to_json(LanguageSupport::every())), R"({"kind":"all"})");
}

TEST(SpeechRecords, StreamEventsAreTaggedAndMetadataMergesItsMembers) {
  using namespace stream_events;
  struct Case {
    StreamEvent event;
    std::string json;
  };
  // Metadata has no wrapper key: the payload's members sit beside the tag. A payload with its own
  // "kind" overrides the tag, so {"kind":"x","a":1} keeps "x", and a null payload leaves the tag
  // alone.
  const Case cases[] = {
      {Partial{"he", 1, 2, {}}, R"({"end_ms":2,"kind":"partial","start_ms":1,"text":"he","words":[]})"},
      {Final{TranscriptSegment{"hi", 0, 1, {}, {}, 1.0f}},
       R"({"kind":"final","segment":{"confidence":1.0,"end_ms":1,"speaker":null,"start_ms":0,"text":"hi","words":[]}})"},
      {SpeakerTurn{SpeakerTag{1, std::nullopt}, 70}, R"({"at_ms":70,"kind":"speaker_turn","speaker":{"id":1,"label":null}})"},
      {UtteranceEnd{9}, R"({"at_ms":9,"kind":"utterance_end"})"},
      {Metadata{json::parse(R"({"request_id":"r1"})").value()}, R"({"kind":"metadata","request_id":"r1"})"},
      {Metadata{json::parse(R"({"kind":"x","a":1})").value()}, R"({"a":1,"kind":"x"})"},
      {Metadata{nullptr}, R"({"kind":"metadata"})"},
  };
  for (const auto& c : cases) {
    auto j = to_json(c.event);
    // Serializing an event can fail, so this must stop the test before the result is dereferenced.
    ASSERT_TRUE(j) << c.json;
    EXPECT_EQ(dump(*j), c.json);
  }
  struct Bad {
    json::Value payload;
    std::string_view what;
  };
  // A payload that is neither an object nor null has no place for the tag, so it is refused with
  // an error that names its type.
  const Bad bad[] = {{3, "an integer"}, {true, "a boolean"}, {2.5, "a float"}, {"s", "a string"}, {json::Value::array({1}), "a sequence"}};
  for (const auto& b : bad) {
    auto j = to_json(StreamEvent(Metadata{b.payload}));
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "cannot serialize tagged newtype variant StreamEvent::Metadata containing " + std::string(b.what));
  }
}

TEST(SpeechRecords, ErrorsDisplayTheirFixedTexts) {
  struct Case {
    SttError error;
    std::string display;
  };
  // Each case pins the fixed prefix together with the detail; auth takes no detail, and
  // rate_limited puts the delay in milliseconds into its text.
  const Case cases[] = {
      {SttError::audio_decode("no decodable track"), "audio decode failed: no decodable track"},
      {SttError::unsupported_format("pcm"), "unsupported audio format: pcm"},
      {SttError::backend(502, "bad gateway"), "backend rejected request (502): bad gateway"},
      {SttError::transport("deepgram POST: x"), "transport error: deepgram POST: x"},
      {SttError::auth(), "authentication failed"},
      {SttError::rate_limited(1500), "rate limited; retry after 1500 ms"},
      {SttError::unsupported("diarization"), "capability not supported by backend: diarization"},
      {SttError::model_load("m"), "model load failed: m"},
      {SttError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "io: No such file or directory"},
      {SttError::serialization("s"), "serialization: s"},
      {SttError::internal("retry: exhausted with no last error"), "internal: retry: exhausted with no last error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(SpeechRecords, ServiceSecondsBecomeWholeMilliseconds) {
  struct Case {
    float secs;
    std::uint32_t ms;
  };
  // 1.2345 s is about 1234.5 ms and gives 1234, not 1235. Negative and NaN input become 0, and
  // 1e12 stops at 4294967295, the largest 32-bit value, because converting an out-of-range float
  // to an integer is undefined in C++.
  const Case cases[] = {{1.2345f, 1234}, {0.5f, 500}, {1.25f, 1250}, {-1.0f, 0}, {std::nanf(""), 0}, {1e12f, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(secs_to_ms(c.secs), c.ms) << c.secs;
}

}  // namespace
}  // namespace kelvo::stt_core
