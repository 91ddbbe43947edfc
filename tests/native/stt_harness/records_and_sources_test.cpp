/*
 * Checks how recordings become fixed-length mono chunks, how conversations, events and errors are
 * written out, and how the in-memory store keeps conversations. Audio goes in as PCM or as encoded
 * bytes, is averaged to one channel, and comes out in chunks that hold both floats and 16-bit PCM.
 * Reading a source uses it up, so comparisons build a separate source for each side. Exact bits
 * are compared through a hash of every chunk, since float equality would hide differences in
 * signed zeros and NaNs. The record tests compare whole JSON strings, so key order and null
 * handling are part of what they fix.
 */
#include <cmath>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "core/hash.hpp"
#include "speech_support/audio_fixtures.hpp"
#include "stt_core/decode.hpp"
#include "stt_harness/audio_source.hpp"
#include "stt_harness/conversation_store.hpp"
#include "stt_harness/records.hpp"

namespace kelvo::stt_harness {
namespace {

using kelvo::testing::run;
using stt_core::PcmAudio;
using stt_core::SpeakerTag;

// Reads the source to its end and copies each chunk's samples, so the source has nothing left to
// give afterwards.
std::vector<std::vector<float>> chunks_of(PcmAudioSource& s) {
  std::vector<std::vector<float>> out;
  while (auto c = s.next_chunk_now()) out.push_back(*c->samples);
  return out;
}

TEST(AudioSource, ChannelsAreAveragedPerWholeFrame) {
  // Five samples in two channels make two whole frames, and the odd 0.25 is dropped. The averages
  // are (0.5 - 0.5) / 2 = 0 and (1.0 + 0.0) / 2 = 0.5.
  PcmAudioSource two(PcmAudio{{0.5f, -0.5f, 1.0f, 0.0f, 0.25f}, 16000, 2});
  EXPECT_EQ(two.samples(), (std::vector<float>{0.0f, 0.5f}));
  // Two samples do not fill one frame of three channels, so there is no chunk at all.
  PcmAudioSource three(PcmAudio{{0.1f, 0.2f}, 16000, 3});
  EXPECT_FALSE(three.next_chunk_now());
  // A channel count of 0 is treated as mono, which leaves the samples as they are.
  PcmAudioSource zero(PcmAudio{{0.1f, 0.2f}, 16000, 0});
  EXPECT_EQ(zero.samples(), (std::vector<float>{0.1f, 0.2f}));
  // The format describes the output, so it says one channel although the input had two.
  EXPECT_EQ(two.format(), stt_core::AudioFormat::pcm(16000, 1, stt_core::SampleFormat::I16));
}

TEST(AudioSource, ChunksCoverOneTenthOfASecond) {
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
    std::uint32_t clamped_rate;
    std::vector<std::size_t> sizes;
  };
  // A chunk holds rate / 10 samples in whole numbers, but at least one. At 16000 that is 1600, so
  // 3500 samples split into 1600, 1600 and 300. At 15 the division gives 1, and at 1 it gives 0,
  // which is raised to 1. A rate of 0 is first raised to 1.
  const Case cases[] = {
      {16000, 3500, 16000, {1600, 1600, 300}},
      {0, 3, 1, {1, 1, 1}},
      {1, 2, 1, {1, 1}},
      {44100, 4410, 44100, {4410}},
      {22050, 2206, 22050, {2205, 1}},
      {15, 3, 15, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    PcmAudioSource s(PcmAudio{std::vector<float>(c.samples, 0.1f), c.rate, 1});
    EXPECT_EQ(s.sample_rate(), c.clamped_rate);
    std::vector<std::size_t> sizes;
    for (auto& chunk : chunks_of(s)) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes) << c.rate;
    // Asking again after the last chunk still gives nothing.
    EXPECT_FALSE(s.next_chunk_now());
  }
  PcmAudioSource ten(PcmAudio{std::vector<float>(160000, 0.0f), 16000, 1});
  EXPECT_EQ(chunks_of(ten).size(), 100u);
}

TEST(AudioSource, FloatsBecomeSixteenBitLittleEndianPcm) {
  PcmAudioSource s(PcmAudio{{1.5f, -2.0f, 0.5f, -0.5f, std::nanf("")}, 16000, 1});
  auto chunk = s.next_chunk_now();
  ASSERT_TRUE(chunk);
  // Samples are limited to -1..1, multiplied by 32767 and cut toward zero. 1.5 becomes 32767 (FF
  // 7F), -2.0 becomes -32767 (01 80), 0.5 gives 16383.5 and so 16383 (FF 3F), and NaN becomes 0.
  // The explicit length of 10 is needed because the literal contains zero bytes.
  EXPECT_EQ(chunk->bytes.view(), std::string_view("\xFF\x7F\x01\x80\xFF\x3F\x01\xC0\x00\x00", 10));
  EXPECT_EQ(chunk->sample_rate, 16000u);
  EXPECT_EQ(chunk->channels, 1u);
}

TEST(AudioSource, EncodedInputsAreDecodedFirst) {
  auto bad = audio_source_from_input(stt_core::audio_bytes(stt_core::Bytes::copy("not audio at all"), stt_core::AudioFormat::of(stt_core::AudioFormat::Kind::Wav)));
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, since what follows the prefix is the detail of the
  // failed probe.
  EXPECT_EQ(bad.error().display().rfind("stt error: audio decode failed: probe: ", 0), 0u);
  auto pcm = audio_source_from_input(stt_core::audio_pcm({0.1f, 0.2f}, 8000, 1));
  ASSERT_TRUE(pcm);
  EXPECT_EQ((*pcm)->format().sample_rate, 8000u);
}

// FNV-1a over every chunk a source hands out: its float bits, its PCM bytes, rate and channels.
std::uint64_t chunk_bits(AudioSource& s, std::size_t* count = nullptr) {
  hash::Fnv1a64 h;
  std::size_t n = 0;
  for (;;) {
    auto next = run(s.next_chunk());
    // An error ends the loop just as the end of the source does, so a source that fails midway
    // shows up only as a different hash or count.
    if (!next || !*next) break;
    const SourceChunk& c = **next;
    ++n;
    // Hashing the raw bytes of the floats tells +0 from -0 and one NaN from another, which
    // comparing values would not.
    h.update(std::string_view(reinterpret_cast<const char*>(c.samples->data()), c.samples->size() * sizeof(float)));
    h.update(c.bytes.view());
    // Written after every chunk, this also marks where the chunk ends, so the same samples cut at
    // other places give another hash.
    h.update(std::to_string(c.sample_rate) + "/" + std::to_string(c.channels) + ";");
  }
  if (count != nullptr) *count = n;
  return h.value();
}

stt_core::AudioInput wav_input(std::string bytes) {
  return stt_core::audio_bytes(stt_core::Bytes::adopt(std::move(bytes)), stt_core::AudioFormat::of(stt_core::AudioFormat::Kind::Wav));
}

TEST(AudioSource, DecodedChunksKeepTheirBits) {
  // Pseudo-random samples of every stored type, downmixed and cut into 16-bit chunks. The
  // values were taken from the straightforward per-sample downmix and conversion.
  const std::map<std::string, std::uint64_t> expected = {
      {"s16 stereo", 0x7a41f2597a2098c7ULL},          {"s16 six channels", 0x234df6e71077f80bULL}, {"s16 stereo cut short", 0x6ebd5ef86036668bULL},
      {"s24 stereo", 0xc162c5d98fcefa1bULL},          {"s32 mono", 0x960234661c75821eULL},         {"u8 three channels", 0x0cb713020686d196ULL},
      {"f32 stereo", 0x7c0931777ae32ccaULL},          {"f64 three channels", 0x7d5049c1d9ab0786ULL},
  };
  for (const auto& f : kelvo::testing::pcm_wav_fixtures()) {
    auto source = audio_source_from_input(wav_input(f.bytes));
    ASSERT_TRUE(source) << f.name;
    const std::uint64_t got = chunk_bits(**source);
    // The lookup throws for a fixture name without an entry, so a new fixture needs its value
    // added above. On a mismatch the computed hash is printed in hex.
    EXPECT_EQ(got, expected.at(f.name)) << f.name << std::hex << " 0x" << got;
  }
}

TEST(AudioSource, DownmixKeepsSignedZerosNansAndSubnormalsAsSummedInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Seven stereo frames, each aimed at one case of the averaging. At 8000 Hz a chunk holds up to
  // 800 samples, so all seven arrive in the first one.
  PcmAudioSource s(PcmAudio{{-0.0f, -0.0f, inf, -inf, std::nanf("7"), 1.0f, tiny, tiny, 0.75f, 0.5f, 0.3f, 0.3f, -1.0f, -1.5f}, 8000, 2});
  auto chunk = s.next_chunk_now();
  ASSERT_TRUE(chunk);
  // The floats are compared as bit patterns because NaN is not equal to itself and -0 equals +0.
  std::vector<std::uint32_t> bits(chunk->samples->size());
  std::memcpy(bits.data(), chunk->samples->data(), bits.size() * sizeof(float));
  float nan7 = std::nanf("7");
  std::uint32_t nan7_bits = 0;
  std::memcpy(&nan7_bits, &nan7, sizeof nan7);
  // 0 + -0 + -0 is +0; inf + -inf is the default NaN; a NaN sample keeps its payload.
  EXPECT_EQ(bits, (std::vector<std::uint32_t>{0x00000000u, 0xFFC00000u, nan7_bits, 0x00000001u, 0x3F200000u, 0x3E99999Au, 0xBFA00000u}));
  // Both NaNs, the zero and the subnormal become 0. After that 0.625 gives 20479 (FF 4F), 0.3
  // gives 9830 (66 26), and -1.25 is limited to -1 and gives -32767 (01 80).
  EXPECT_EQ(chunk->bytes.view(), std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\xFF\x4F\x66\x26\x01\x80", 14));
}

TEST(AudioSource, EveryCodecChunksLikeItsDecodedPcm) {
  // Decoding straight into the harness's mono recording gives what decoding to interleaved
  // PCM and then building the source gives, bit for bit.
  using testing::encode_audio;
  using Kind = stt_core::AudioFormat::Kind;
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
  };
  std::vector<Case> cases;
  for (auto& f : kelvo::testing::pcm_wav_fixtures()) cases.push_back({f.name, f.bytes, Kind::Wav});
  const auto stereo = testing::sine(330.0, 1.3, 44100, 2);
  const auto mono = testing::sine(330.0, 1.3, 16000, 1);
  // The first argument names the container and the second the codec. The kind follows the
  // container, which is why adpcm is declared as Wav and vorbis as Ogg.
  cases.push_back({"flac", encode_audio("flac", "flac", stereo, 44100, 2), Kind::Flac});
  cases.push_back({"mp3", encode_audio("mp3", "libmp3lame", stereo, 44100, 2), Kind::Mp3});
  cases.push_back({"vorbis", encode_audio("ogg", "libvorbis", mono, 16000, 1), Kind::Ogg});
  cases.push_back({"adpcm", encode_audio("wav", "adpcm_ms", stereo, 44100, 2), Kind::Wav});
  cases.push_back({"aac", encode_audio("ipod", "aac", stereo, 44100, 2), Kind::Mp4});
  for (const auto& c : cases) {
    auto input = stt_core::audio_bytes(stt_core::Bytes::copy(c.bytes), stt_core::AudioFormat::of(c.kind));
    auto pcm = stt_core::decode_to_pcm(input);
    ASSERT_TRUE(pcm) << c.name;
    // The reference takes the long way round, through interleaved PCM, while the source below is
    // built from the same encoded input directly.
    PcmAudioSource reference(std::move(*pcm));
    auto source = audio_source_from_input(input);
    ASSERT_TRUE(source) << c.name;
    std::size_t want_chunks = 0, got_chunks = 0;
    const std::uint64_t want = chunk_bits(reference, &want_chunks);
    EXPECT_EQ(chunk_bits(**source, &got_chunks), want) << c.name;
    EXPECT_EQ(got_chunks, want_chunks) << c.name;
    // Two empty sources would also have equal hashes and counts, so this makes sure that there was
    // audio to compare.
    EXPECT_GT(got_chunks, 1u) << c.name;
  }
}

// Builds a final turn with zero times, no words and no confidence, for tests that look only at the
// speaker and the text.
SttTurn turn(std::uint64_t index, TurnSpeaker speaker, std::string text) {
  return SttTurn{index, std::move(speaker), std::move(text), 0, 0, {}, std::nullopt, TurnState::Final};
}

TEST(HarnessRecords, TurnsWriteTheirSpeakerAndState) {
  SttTurn t{3, TurnSpeaker::diarized(SpeakerTag{3, std::nullopt}), "hi", 10, 20, {{"hi", 10, 20, 0.5f}}, std::nanf(""), TurnState::Final};
  // JSON has no NaN, so the turn's confidence is written as null, as is the missing speaker label.
  // Keys come out in alphabetical order.
  EXPECT_EQ(json::dump(to_json(t)),
            R"({"confidence":null,"end_ms":20,"index":3,"speaker":{"kind":"diarized","tag":{"id":3,"label":null}},"start_ms":10,"state":"final","text":"hi","words":[{"confidence":0.5,"end_ms":20,"start_ms":10,"text":"hi"}]})");
  EXPECT_EQ(json::dump(to_json(TurnSpeaker::unknown())), R"({"kind":"unknown"})");
  EXPECT_EQ(json::dump(to_json(TurnSpeaker::of_role(TurnRole::Assistant))), R"({"kind":"role","role":"assistant"})");
}

TEST(HarnessRecords, SpeakersLabelsAndTurnInput) {
  SttConversation c;
  c.id = "h:run-1";
  c.turns = {turn(0, TurnSpeaker::diarized({2, std::nullopt}), "a"), turn(1, TurnSpeaker::diarized({0, "Zed"}), "b"),
             turn(2, TurnSpeaker::diarized({2, std::nullopt}), "c"), turn(3, TurnSpeaker::of_role(TurnRole::Assistant), "d"),
             turn(4, TurnSpeaker::unknown(), "e")};
  // The ids come out sorted and without repeats: the turns carry 2, 0, 2. Role and unknown
  // speakers have no id to add.
  EXPECT_EQ(c.speaker_ids(), (std::vector<std::uint8_t>{0, 2}));
  // An id without a label of its own gets one built from the number.
  EXPECT_EQ(c.effective_label(7), "speaker_7");
  // No turn has speaker 7, and the rename is kept all the same.
  c.rename_speaker(7, "Alice");
  EXPECT_EQ(c.effective_label(7), "Alice");
  // The turns keep the label they were committed with.
  EXPECT_EQ(c.turns[1].speaker.tag.label, "Zed");
  // The last turn becomes the user text and the earlier ones the history. Diarized speakers
  // missing from the map take the default role, here User, while a turn that already has a role
  // keeps it.
  auto input = c.to_turn_input({}, TurnRole::User);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->user, "e");
  using H = std::vector<std::pair<TurnRole, std::string>>;
  EXPECT_EQ(input->history, (H{{TurnRole::User, "a"}, {TurnRole::User, "b"}, {TurnRole::User, "c"}, {TurnRole::Assistant, "d"}}));
  auto mapped = c.to_turn_input({{2, TurnRole::System}}, TurnRole::Tool);
  EXPECT_EQ(mapped->history.front().first, TurnRole::System);
  // The second turn belongs to speaker 0, which the map leaves out, so it takes the default role,
  // Tool.
  EXPECT_EQ(mapped->history[1].first, TurnRole::Tool);
  // Without a turn there is nothing to use as the user text, so the result is empty.
  EXPECT_FALSE(SttConversation{}.to_turn_input({}, TurnRole::User));
}

TEST(HarnessRecords, ConversationsWriteEveryKeyAndLabelsByDecimalId) {
  SttConversation c;
  c.id = "h:run-1";
  // The ids are written as text and sorted as text, which puts "10" ahead of "2".
  c.speaker_labels = {{1, "Bob"}, {10, "Ann"}, {2, "Cy"}};
  // The float is widened to a double before it is written, so the nearest float to 0.4 shows its
  // extra digits.
  c.total_audio_secs = 0.4f;
  // A pending turn is working state and must not show up in the JSON.
  c.pending = PendingTurn{"not written", {}, 0, 0};
  EXPECT_EQ(json::dump(to_json(c)),
            R"({"backend":null,"id":"h:run-1","language":null,"model_id":null,"speaker_labels":{"1":"Bob","10":"Ann","2":"Cy"},"total_audio_secs":0.4000000059604645,"turns":[]})");
}

TEST(HarnessRecords, EventsAndErrorsHaveTheirForms) {
  using namespace harness_events;
  struct Case {
    SttHarnessEvent event;
    std::string json;
  };
  const Case cases[] = {
      {Started{"mock", "backend"}, R"({"backend":"mock","diarization":"backend","kind":"started"})"},
      {Partial{"p", 1, 2}, R"({"end_ms":2,"kind":"partial","start_ms":1,"text":"p"})"},
      {SpeakerChanged{SpeakerTag{4, "D"}, 9}, R"({"at_ms":9,"kind":"speaker_changed","speaker":{"id":4,"label":"D"}})"},
      {UtteranceEnd{7}, R"({"at_ms":7,"kind":"utterance_end"})"},
      {Metadata{json::Value(3)}, R"({"data":3,"kind":"metadata"})"},
      {DiarizationWarning{"w"}, R"({"detail":"w","kind":"diarization_warning"})"},
      {Finished{"stream_end", 1, std::nanf("")}, R"({"kind":"finished","reason":"stream_end","total_audio_secs":null,"turn_count":1})"},
      {Error{"e"}, R"({"detail":"e","kind":"error"})"},
  };
  // Each event is written with its kind beside its own fields in one flat object, and a NaN
  // duration in Finished becomes null.
  for (const auto& c : cases) EXPECT_EQ(json::dump(to_json(c.event)), c.json);
  struct E {
    SttHarnessError error;
    std::string display;
  };
  const E errors[] = {
      {SttHarnessError::stt(stt_core::SttError::auth()), "stt error: authentication failed"},
      {SttHarnessError::audio("a"), "audio error: a"},
      {SttHarnessError::config("audio source already consumed by a previous run()"),
       "configuration error: audio source already consumed by a previous run()"},
      {SttHarnessError::serialization("s"), "serialization error: s"},
      {SttHarnessError::persistence("p"), "persistence error: p"},
      {SttHarnessError::internal("i"), "internal error: i"},
  };
  // Each kind of error puts its own prefix before the detail; a wrapped speech error contributes
  // its own display text after "stt error: ".
  for (const auto& e : errors) EXPECT_EQ(e.error.display(), e.display);
}

TEST(ConversationStore, SavesCopiesAndReplacesById) {
  InMemoryConversationStore store;
  SttConversation a;
  a.id = "same";
  a.turns = {turn(0, TurnSpeaker::unknown(), "first")};
  SttConversation b = a;
  b.turns[0].text = "second";
  ASSERT_TRUE(run(store.save(a)));
  ASSERT_TRUE(run(store.save(b)));
  // Changing the caller's object after the save must not reach the stored conversation, so the
  // load below still finds "second".
  a.turns[0].text = "changed later";
  auto loaded = run(store.load("same"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->turns[0].text, "second");
  // An unknown id is not an error: the load succeeds and holds no conversation.
  auto missing = run(store.load("other"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A copy of the store shares the map.
  InMemoryConversationStore copy = store;
  EXPECT_TRUE(*run(copy.load("same")));
}

}  // namespace
}  // namespace kelvo::stt_harness
