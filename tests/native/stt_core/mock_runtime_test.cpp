/*
 * Drives the mock speech-to-text runtime through one-shot transcription and through a streaming
 * session, and pins the exact texts, times and events that come back. Async calls go through run,
 * and transcribe and queued reduce the results to a transcript or a list of events. The session
 * tests depend on call order, because pushes, finish and close decide what is queued and whether
 * the stream has ended. The capability table is compared as one JSON string.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "stt_core/mock_runtime.hpp"

namespace kelvo::stt_core {
namespace {

using kelvo::testing::run;
namespace se = stream_events;

// The failed expectation does not stop the test, so an empty transcript is returned instead of
// dereferencing an error.
Transcript transcribe(const MockSttRuntime& rt, AudioInput input, TranscribeOptions options = {}) {
  auto r = run(rt.transcribe(std::move(input), std::move(options)));
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : Transcript{};
}

// Every event the session has queued, up to the end of its stream or the first wait.
std::vector<StreamEvent> queued(StreamingSession& s) {
  std::vector<StreamEvent> out;
  auto stream = s.events();
  for (;;) {
    auto poll = stream->poll_now();
    auto* item = std::get_if<StreamItem>(&poll);
    // Pending and Ended both stop the loop here; stream_ended tells them apart.
    if (item == nullptr) break;
    // The first star follows the pointer and the second unwraps the result, so callers must not
    // have an error item queued.
    out.push_back(**item);
  }
  return out;
}

// Polling takes an item if one is waiting, so drain with queued first.
bool stream_ended(StreamingSession& s) { return std::holds_alternative<EventStream::Ended>(s.events()->poll_now()); }

TEST(MockRuntime, TranscriptsNameTheInputsSizeAndDuration) {
  MockSttRuntime rt(std::nullopt, std::string("en"));
  // The number in the text matches the sample count, 32000, not the size of the floats; 32000 /
  // 16000 Hz gives 2 s.
  Transcript pcm = transcribe(rt, audio_pcm(std::vector<float>(32000, 0.1f), 16000, 1));
  EXPECT_EQ(pcm.text, "mock transcript (32000 bytes)");
  EXPECT_EQ(pcm.duration_secs, 2.0f);
  ASSERT_EQ(pcm.segments.size(), 1u);
  EXPECT_EQ(pcm.segments[0], (TranscriptSegment{pcm.text, 0, 2000, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(pcm.model_id, "mock-stt-1");
  EXPECT_EQ(pcm.backend.name(), "mock");
  EXPECT_FALSE(pcm.cost_usd);
  EXPECT_EQ(pcm.language, "en");

  // The filler is no real MP3, so the 0.5 s cannot come from decoding. The call's "de" wins over
  // the runtime's "en".
  Transcript bytes = transcribe(rt, audio_bytes(Bytes::adopt(std::string(1234, 'x')), AudioFormat::of(AudioFormat::Kind::Mp3)),
                                TranscribeOptions{std::string("de")});
  EXPECT_EQ(bytes.text, "mock transcript (1234 bytes)");
  EXPECT_EQ(bytes.duration_secs, 0.5f);
  EXPECT_EQ(bytes.segments.at(0).end_ms, 500u);
  EXPECT_EQ(bytes.language, "de");

  // A rate of 0 must give a duration of 0, not a division by zero.
  Transcript silent_rate = transcribe(rt, audio_pcm({0.1f, 0.2f}, 0, 1));
  EXPECT_EQ(silent_rate.duration_secs, 0.0f);
  EXPECT_EQ(silent_rate.segments.at(0).end_ms, 0u);

  MockSttRuntime fixed(std::string("hello"), std::nullopt);
  // Even empty audio yields one segment, carrying the fixed text.
  Transcript t = transcribe(fixed, audio_pcm({}, 16000, 1));
  EXPECT_EQ(t.text, "hello");
  EXPECT_EQ(t.segments.at(0).text, "hello");
  EXPECT_FALSE(t.language);
}

TEST(MockRuntime, FilesAreMeasuredNotRead) {
  const auto path = std::filesystem::temp_directory_path() / "kelvo-mock-size.bin";
  // The temporary stream closes at the end of this statement, so all 777 bytes are on disk before
  // they are measured.
  std::ofstream(path, std::ios::binary) << std::string(777, '\0');
  MockSttRuntime rt(std::nullopt, std::nullopt);
  EXPECT_EQ(transcribe(rt, audio_file(path)).text, "mock transcript (777 bytes)");
  std::filesystem::remove(path);
  auto missing = run(rt.transcribe(audio_file(path), {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SttErrorKind::Io);
}

TEST(MockSession, PushesFinishAndCloseQueueTheirEvents) {
  MockSttRuntime rt(std::nullopt, std::nullopt);
  auto opened = run(rt.open_stream({}));
  ASSERT_TRUE(opened);
  StreamingSession& s = **opened;
  EXPECT_TRUE(run(s.push_audio(Bytes::adopt(std::string(3200, 'a')))));
  EXPECT_TRUE(run(s.push_audio(Bytes::adopt(std::string(3200, 'b')))));
  EXPECT_TRUE(run(s.finish()));
  // A repeated finish succeeds but queues no second Final, hence four events and not five.
  EXPECT_TRUE(run(s.finish()));
  EXPECT_TRUE(run(s.push_audio(Bytes::copy("zz"))));  // partials still follow a finish
  auto events = queued(s);
  ASSERT_EQ(events.size(), 4u);
  // Partials carry a running total of bytes: 3200, 6400, then 6402 after "zz" and 6403 after "q".
  EXPECT_EQ(std::get<se::Partial>(events[0]).text, "(partial 3200)");
  EXPECT_EQ(std::get<se::Partial>(events[1]).text, "(partial 6400)");
  EXPECT_EQ(std::get<se::Final>(events[2]).segment, (TranscriptSegment{"mock transcript (0 bytes)", 0, 0, {}, std::nullopt, 1.0f}));
  EXPECT_EQ(std::get<se::Partial>(events[3]).text, "(partial 6402)");
  // finish alone never ends the stream.
  EXPECT_FALSE(stream_ended(s));

  EXPECT_TRUE(run(s.push_audio(Bytes::copy("q"))));
  EXPECT_TRUE(run(s.close()));
  // After close, push and finish still report success but queue nothing.
  EXPECT_TRUE(run(s.push_audio(Bytes::copy("after close"))));
  EXPECT_TRUE(run(s.finish()));
  auto rest = queued(s);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(std::get<se::Partial>(rest[0]).text, "(partial 6403)");
  EXPECT_TRUE(stream_ended(s));
}

TEST(MockSession, EveryEventsCallViewsTheSameQueue) {
  MockSttSession s(std::string("fixed"));
  auto first = s.events();
  auto second = s.events();
  (void)run(s.push_audio(Bytes::copy("ab")));
  (void)run(s.push_audio(Bytes::copy("cd")));
  // The two streams share one queue, so an item taken by the first is gone for the second.
  auto a = first->poll_now();
  auto b = second->poll_now();
  EXPECT_EQ(std::get<se::Partial>(*std::get<StreamItem>(a)).text, "(partial 2)");
  EXPECT_EQ(std::get<se::Partial>(*std::get<StreamItem>(b)).text, "(partial 4)");
  EXPECT_TRUE(std::holds_alternative<EventStream::Pending>(first->poll_now()));
  EXPECT_EQ(s.capabilities().max_concurrent_streams, 8);
}

TEST(MockRuntime, CapabilitiesAreTheMocksTable) {
  const Capabilities& c = mock_capabilities();
  // Keys are in alphabetical order, and a field added to the table changes this string.
  EXPECT_EQ(json::dump(to_json(c)),
            R"({"batch":true,"cost_per_audio_min_usd":0.0,"custom_vocabulary":false,"diarization":"speaker_count",)"
            R"("language_detection":true,"languages":{"kind":"all"},"max_audio_secs":null,"max_concurrent_streams":8,)"
            R"("min_chunk_ms":20,"partial_results":true,"profanity_filter":false,"punctuation":true,"real_time_factor":0.0,)"
            R"("realtime_microphone":true,"redaction":false,"requires_network":false,"streaming_push":true,)"
            R"("supported_audio_formats":[{"kind":"wav"},{"kind":"mp3"},{"kind":"flac"},{"kind":"ogg"}],)"
            R"("utterance_timestamps":true,"vad_endpointing":true,"word_timestamps":true})");
  MockSttRuntime rt(std::nullopt, std::nullopt);
  EXPECT_EQ(rt.transport_kind(), TransportKind::LocalModel);
}

}  // namespace
}  // namespace kelvo::stt_core
