// The JSON forms of the text-to-speech records and the nine capability tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tts_core/capability_tables.hpp"
#include "tts_core/realtime.hpp"
#include "tts_core/request.hpp"

namespace kelvo::tts_core {
namespace {

using F = TtsBackendKind::Family;

// A custom name is kept as given, even when it is empty or equal to a family's name, so name()
// alone does not tell two kinds apart.
TEST(BackendKind, EveryFamilyHasItsFixedNameAndACustomOneKeepsItsOwn) {
  const std::vector<std::pair<TtsBackendKind, std::string>> cases = {
      {TtsBackendKind::of(F::ElevenLabs), "elevenlabs"},    {TtsBackendKind::of(F::OpenAi), "openai"},
      {TtsBackendKind::of(F::OpenAiRealtime), "openai_realtime"}, {TtsBackendKind::of(F::GeminiLive), "gemini_live"},
      {TtsBackendKind::of(F::MossTts), "moss_tts"},         {TtsBackendKind::of(F::Piper), "piper"},
      {TtsBackendKind::of(F::Kokoro), "kokoro"},            {TtsBackendKind::of(F::XttsV2), "xtts_v2"},
      {TtsBackendKind::custom("mock"), "mock"},             {TtsBackendKind::custom(""), ""},
      {TtsBackendKind::custom("openai"), "openai"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(kind.name(), name);
  // A custom kind that borrows a family's name is still not that family.
  EXPECT_NE(TtsBackendKind::custom("openai"), TtsBackendKind::of(F::OpenAi));
}

TEST(AudioOutputJson, AbsentOptionalsStayAsNullKeysAndTheSampleFieldsAreNotWritten) {
  AudioOutput out;
  out.samples = {0.5f, 0.25f};
  out.sample_rate = 16000;
  out.channels = 1;
  // Set, like the samples, the rate and the channel count, only to show that it leaves no trace in
  // the text below.
  out.container_bytes = Bytes::copy("abc");
  out.backend = TtsBackendKind::custom("mock");
  out.format = AudioFormat::pcm(16000, 1, stt_core::SampleFormat::F32);
  // The float is widened to a double before it is written, so 0.1f appears as 0.10000000149011612
  // and not as 0.1.
  out.duration_secs = 0.1f;
  out.characters_processed = 2;
  // Comparing the whole text also pins the key order, which is alphabetical, and shows that an
  // extra key would be noticed.
  EXPECT_EQ(json::dump(to_json(out)),
            R"({"backend":"mock","characters_processed":2,"cost_usd":null,"duration_secs":0.10000000149011612,)"
            R"("format":{"channels":1,"kind":"pcm","sample":"f32","sample_rate":16000},"model_id":null,"voice_id_used":null})");

  out.model_id = "m";
  out.voice_id_used = "v";
  out.cost_usd = 0.5f;
  // JSON has no number for infinity, so the field has to become null while its key stays.
  out.duration_secs = std::numeric_limits<float>::infinity();
  const json::Value v = to_json(out);
  EXPECT_EQ(v["model_id"], "m");
  EXPECT_EQ(v["voice_id_used"], "v");
  // 0.5 has an exact binary form, so it survives the step from float to double and can be compared
  // without a tolerance.
  EXPECT_EQ(v["cost_usd"], 0.5);
  EXPECT_TRUE(v["duration_secs"].is_null());
}

TEST(AudioChunkJson, BytesAreNumbersAndWordsCarryTheirTimes) {
  // The explicit length is needed because the data begins with a zero byte, where a plain C string
  // would end. The byte 0xff has to come out as 255, so bytes are read as unsigned; a signed
  // reading would give -1.
  AudioChunk c{7, true, Bytes::copy(std::string("\x00\xff\x10", 3)), {{"hi", 5, 90}}};
  EXPECT_EQ(json::dump(to_json(c)),
            R"({"bytes":[0,255,16],"is_final":true,"seq":7,"words":[{"end_ms":90,"start_ms":5,"text":"hi"}]})");
}

TEST(RealtimeEventJson, EachKindCarriesItsFieldsBesideTheTag) {
  using namespace realtime_events;
  // Fields sit at the same level as the "kind" tag. A metadata payload is spread out in the same
  // way, so {"a":1} becomes {"a":1,"kind":"metadata"}, and a null payload adds nothing.
  const std::vector<std::pair<RealtimeEvent, std::string>> cases = {
      {AudioOut{AudioChunk{0, true, Bytes::copy("\x01"), {}}},
       R"({"chunk":{"bytes":[1],"is_final":true,"seq":0,"words":[]},"kind":"audio_out"})"},
      {InboundTranscript{"hello", false}, R"({"is_final":false,"kind":"inbound_transcript","text":"hello"})"},
      {OutboundText{"hi", true}, R"({"is_final":true,"kind":"outbound_text","text":"hi"})"},
      {OutboundWords{{{"a", 1, 2}}}, R"({"kind":"outbound_words","words":[{"end_ms":2,"start_ms":1,"text":"a"}]})"},
      {UserSpeechStarted{}, R"({"kind":"user_speech_started"})"},
      {UserSpeechEnded{}, R"({"kind":"user_speech_ended"})"},
      {BargeIn{}, R"({"kind":"barge_in"})"},
      {Done{}, R"({"kind":"done"})"},
      {Metadata{json::Value{{"a", 1}}}, R"({"a":1,"kind":"metadata"})"},
      {Metadata{nullptr}, R"({"kind":"metadata"})"},
      // The payload's own "kind" is written after the tag and wins.
      {Metadata{json::Value{{"kind", "server"}, {"z", true}}}, R"({"kind":"server","z":true})"},
  };
  for (const auto& [event, text] : cases) {
    auto v = to_json(event);
    // Writing an event can fail, unlike writing a chunk, so the result is checked before it is
    // dereferenced.
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::dump(*v), text);
  }
  // The in-memory kind comes from the event type and ignores the payload: the same event that is
  // written with kind "server" still answers "metadata" here.
  EXPECT_EQ(realtime_event_kind(Metadata{json::Value{{"kind", "server"}}}), "metadata");
}

// The payload's keys are merged into the event's own object, which a scalar or an array cannot
// offer. Objects and null are the forms that pass in the test above.
TEST(RealtimeEventJson, AMetadataPayloadThatIsNotAnObjectCannotBeWritten) {
  using realtime_events::Metadata;
  // The second field is the ending of the error message. Positive and negative integers share one
  // wording, while 2.5 counts as a float.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {json::Value(true), "a boolean"}, {json::Value(3), "an integer"}, {json::Value(-3), "an integer"},
      {json::Value(2.5), "a float"},    {json::Value("x"), "a string"},  {json::Value::array({1}), "a sequence"},
  };
  for (const auto& [payload, kind] : cases) {
    auto v = to_json(RealtimeEvent(Metadata{payload}));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), stt_core::SttErrorKind::Serialization);
    EXPECT_EQ(v.error().message(), "cannot serialize tagged newtype variant RealtimeEvent::Metadata containing " + kind);
  }
}

TEST(CapabilityJson, CloningCarriesItsMinimumOnlyWhereItHasOne) {
  using K = VoiceCloningSupport::Kind;
  // The struct always holds a number, but only zero_shot and both write it. The 9.0 given to
  // finetune is there to prove that it is dropped.
  const std::vector<std::pair<VoiceCloningSupport, std::string>> cases = {
      {{K::None, 0.0f}, R"({"kind":"none"})"},
      {{K::ZeroShot, 3.0f}, R"({"kind":"zero_shot","min_sample_secs":3.0})"},
      {{K::Finetune, 9.0f}, R"({"kind":"finetune"})"},
      {{K::Both, 60.0f}, R"({"kind":"both","min_sample_secs":60.0})"},
  };
  for (const auto& [cloning, text] : cases) EXPECT_EQ(json::dump(to_json(cloning)), text);
}

TEST(CapabilityTables, TheMockTableSerializesWithItsPinnedValues) {
  const json::Value v = to_json(mock_capabilities());
  // Counts the top-level keys, so a field added to or removed from the JSON form fails here even
  // if no other line checks it.
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(json::dump(v["voice_cloning"]), R"({"kind":"zero_shot","min_sample_secs":3.0})");
  EXPECT_EQ(v["dialogue_multispeaker"], 5);
  EXPECT_EQ(json::dump(v["languages"]), R"({"kind":"all"})");
  EXPECT_TRUE(v["max_chars_per_request"].is_null());
  // Compared as text because a numeric comparison would also accept an integer 0. A known cost of
  // zero is written as 0.0, whereas the absent character limit above is null.
  EXPECT_EQ(json::dump(v["cost_per_1k_chars_usd"]), "0.0");
  EXPECT_EQ(json::dump(v["voice_library"]),
            R"({"kind":"static","voices":[{"gender":"female","id":"alpha","language":"en","name":"Alpha"},)"
            R"({"gender":"male","id":"beta","language":"en","name":"Beta"}]})");
  // The order of the formats is part of the expectation, since the array is compared as text.
  EXPECT_EQ(json::dump(v["supported_output_formats"]), R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"opus"}])");
}

// Rows fill this struct by position, so a new field needs a value at the same place in each row.
// An empty {} means that the backend states no value, which is not the same as zero.
struct TableRow {
  const char* backend;
  // Refers to the backend's own table instead of copying it, so the table has to outlive the rows.
  const Capabilities& caps;
  // Eight flags in a row that the compiler cannot tell apart: two swapped values still build and
  // only show up as a failed check.
  bool plain, voicegen, sfx, realtime, style, prosody, words, network;
  // The expected JSON text, which covers both the kind and the minimum sample length where one is
  // written.
  std::string cloning;
  std::string library;
  // Zero in each row whose library is "dynamic", as those tables list no voices themselves.
  std::size_t voices;
  std::size_t languages;  // 0: all
  std::optional<std::uint8_t> dialogue;
  std::optional<std::uint16_t> streams;
  std::optional<std::uint32_t> max_chars;
  std::optional<float> rtf;
  std::optional<std::uint16_t> ttfb;
  std::string formats;
  std::optional<float> per_1k;
  std::optional<float> per_min;
};

TEST(CapabilityTables, EveryBackendReportsItsOwnTable) {
  const std::vector<TableRow> rows = {
      {"mock", mock_capabilities(), true, true, true, true, true, true, true, false,
       R"({"kind":"zero_shot","min_sample_secs":3.0})", "static", 2, 0, 5, 8, {}, 0.0f, 0,
       R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"opus"}])", 0.0f, 0.0f},
      {"elevenlabs", elevenlabs_capabilities(), true, true, true, true, true, false, true, true,
       R"({"kind":"both","min_sample_secs":60.0})", "dynamic", 0, 30, {}, 10, 5000, {}, 150,
       R"([{"kind":"mp3"},{"channels":1,"kind":"pcm","sample":"i16","sample_rate":16000},)"
       R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":22050},)"
       R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000},)"
       R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":44100},{"kind":"mulaw","sample_rate":8000}])",
       0.30f, {}},
      {"openai", openai_speech_capabilities(), true, false, false, false, true, false, false, true, R"({"kind":"none"})",
       "static", 11, 0, {}, {}, 4096, {}, 400,
       R"([{"kind":"mp3"},{"kind":"opus"},{"kind":"aac"},{"kind":"flac"},{"kind":"wav"},)"
       R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000}])",
       0.015f, {}},
      {"openai_realtime", openai_realtime_capabilities(), false, false, false, true, true, false, false, true,
       R"({"kind":"none"})", "static", 8, 0, {}, 8, {}, {}, 220,
       R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000},{"kind":"mulaw","sample_rate":8000}])", {},
       0.06f},
      {"gemini_live", gemini_live_capabilities(), false, false, false, true, false, false, false, true,
       R"({"kind":"none"})", "static", 5, 0, {}, 4, {}, {}, 280,
       R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000}])", {}, {}},
      {"kokoro", kokoro_capabilities(), true, false, false, false, false, true, false, false, R"({"kind":"none"})",
       "static", 21, 1, {}, {}, {}, 0.1f, 120, R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000}])",
       {}, {}},
      {"moss", moss_capabilities(), true, true, true, true, true, true, false, false,
       R"({"kind":"zero_shot","min_sample_secs":3.0})", "dynamic", 0, 10, 5, 4, {}, 0.51f, 180,
       R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000}])", {}, {}},
      {"piper", piper_capabilities(), true, false, false, false, false, true, false, false, R"({"kind":"none"})",
       "dynamic", 0, 34, {}, {}, {}, 0.05f, 80, R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":22050}])",
       {}, {}},
      {"xtts", xtts_capabilities(), true, false, false, false, false, true, false, false,
       R"({"kind":"zero_shot","min_sample_secs":6.0})", "dynamic", 0, 17, {}, 2, 400, 0.4f, 350,
       R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000}])", {}, {}},
  };
  for (const TableRow& r : rows) {
    // Adds the backend's name to any failure in the loop, as the checks themselves print only the
    // differing values.
    SCOPED_TRACE(r.backend);
    const Capabilities& c = r.caps;
    EXPECT_EQ(c.plain_tts, r.plain);
    EXPECT_EQ(c.voicegen_from_text, r.voicegen);
    EXPECT_EQ(c.sound_effects, r.sfx);
    EXPECT_EQ(c.realtime_bidirectional, r.realtime);
    // This flag has no column because all nine tables agree on it. The same goes for ssml and
    // partial_results below, so a backend that differs would need a new column.
    EXPECT_TRUE(c.streaming_output);
    EXPECT_EQ(c.style_control, r.style);
    EXPECT_FALSE(c.ssml);
    EXPECT_EQ(c.prosody_control, r.prosody);
    EXPECT_EQ(c.word_timestamps, r.words);
    EXPECT_EQ(c.requires_network, r.network);
    EXPECT_TRUE(c.partial_results);
    EXPECT_EQ(json::dump(to_json(c.voice_cloning)), r.cloning);
    const json::Value lib = to_json(c.voice_library);
    EXPECT_EQ(lib["kind"], r.library);
    EXPECT_EQ(c.voice_library.voices.size(), r.voices);
    // Zero in the row stands for all languages and must come with an empty code list, so the flag
    // and the list are checked against the same number.
    EXPECT_EQ(c.languages.all, r.languages == 0);
    EXPECT_EQ(c.languages.codes.size(), r.languages);
    // Optionals are compared as a whole, so an unset limit matches only an unset one and a table
    // that says 0 would fail.
    EXPECT_EQ(c.dialogue_multispeaker, r.dialogue);
    EXPECT_EQ(c.max_concurrent_streams, r.streams);
    EXPECT_EQ(c.max_chars_per_request, r.max_chars);
    // Exact float equality, with no tolerance: it holds as long as the table stores the same float
    // as the row, such as 0.51f. A value computed at run time might miss by a rounding step.
    EXPECT_EQ(c.real_time_factor, r.rtf);
    EXPECT_EQ(c.typical_ttfb_ms, r.ttfb);
    // The formats are gathered in table order and compared as one text, so reordering a table's
    // list fails as surely as changing it.
    json::Value formats = json::Value::array();
    for (const auto& f : c.supported_output_formats) formats.push_back(stt_core::to_json(f));
    EXPECT_EQ(json::dump(formats), r.formats);
    EXPECT_EQ(c.cost_per_1k_chars_usd, r.per_1k);
    EXPECT_EQ(c.cost_per_audio_min_usd, r.per_min);
  }
}

TEST(CapabilityTables, VoiceTablesKeepTheirOwnEntries) {
  // The pointer leads into the table's own list, which works because the table is taken by
  // reference. With repeated ids the first entry would win.
  auto find = [](const Capabilities& c, std::string_view id) -> const VoiceInfo* {
    for (const auto& v : c.voice_library.voices)
      if (v.id == id) return &v;
    return nullptr;
  };
  struct Case {
    const Capabilities& caps;
    const char* id;
    const char* name;
    const char* language;
    VoiceGender gender;
  };
  const std::vector<Case> cases = {
      // The speech and realtime tables are not merged: "sage" and "verse" differ.
      {openai_speech_capabilities(), "sage", "Sage", "en", VoiceGender::Neutral},
      {openai_realtime_capabilities(), "sage", "Sage", "en-us", VoiceGender::Female},
      {openai_speech_capabilities(), "verse", "Verse", "en", VoiceGender::Neutral},
      {openai_realtime_capabilities(), "verse", "Verse", "en-us", VoiceGender::Male},
      {gemini_live_capabilities(), "Kore", "Kore", "en-us", VoiceGender::Female},
      {kokoro_capabilities(), "af_sky", "Sky", "en-us", VoiceGender::Female},
      {kokoro_capabilities(), "bm_lewis", "Lewis", "en-gb", VoiceGender::Male},
      {mock_capabilities(), "beta", "Beta", "en", VoiceGender::Male},
  };
  for (const Case& c : cases) {
    const VoiceInfo* v = find(c.caps, c.id);
    // An id that is not in the table comes back as null, so the test has to stop before the fields
    // are read.
    ASSERT_NE(v, nullptr) << c.id;
    EXPECT_EQ(v->name, c.name);
    EXPECT_EQ(v->language, c.language);
    EXPECT_EQ(v->gender, c.gender) << c.id;
  }
  // Table order is kept.
  EXPECT_EQ(openai_speech_capabilities().voice_library.voices.front().id, "alloy");
  EXPECT_EQ(openai_speech_capabilities().voice_library.voices.back().id, "verse");
  // The prefix is exactly 40 characters: 10 for the opening up to the bracket and 5 for each of
  // six codes with quotes and comma. Only the start of the list is pinned here.
  EXPECT_EQ(json::dump(stt_core::to_json(piper_capabilities().languages)).substr(0, 40),
            R"({"codes":["ar","ca","cs","cy","da","de",)");
  // The twentieth of thirty codes, and one with three letters, so code that handles these values
  // cannot assume a length of two.
  EXPECT_EQ(elevenlabs_capabilities().languages.codes[19], "fil");
}

TEST(RequestChars, CountScalarValuesOfWhatWouldBeSpoken) {
  EXPECT_EQ(request_chars(text_request("hi", voice_library("alpha"))), 2u);
  // Three characters outside ASCII, nine bytes.
  EXPECT_EQ(request_chars(requests::SoundEffect{"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", {}, {}}), 3u);
  // Only the spoken lines count, 2 + 3 = 5. The speaker names are nine characters each and would
  // push the sum to 23 if they were included.
  requests::Dialogue d;
  d.script = {{"speaker-a", "hi"}, {"speaker-b", "hey"}};
  EXPECT_EQ(request_chars(d), 5u);
}

}  // namespace
}  // namespace kelvo::tts_core
