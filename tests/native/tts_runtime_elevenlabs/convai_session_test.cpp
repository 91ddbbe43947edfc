// The ElevenLabs conversational-agent session against a loopback stand-in of the service: the
// agent id and the key header, audio out as its only client message, server messages to
// events, a broken connection, TLS.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "../tts_realtime_support/connection_frames.hpp"
#include "../tts_realtime_support/describe.hpp"
#include "../tts_realtime_support/scripted_service.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_elevenlabs/convai_messages.hpp"
#include "tts_runtime_elevenlabs/convai_session.hpp"

namespace kelvo::tts_runtime_elevenlabs {
namespace {

using namespace tts_core;
using stt_core::Bytes;
using testing::describe_all;
using testing::describe_next;
using testing::FakeWsServer;
using testing::ConnectionFrames;
using testing::probe;
using testing::run;
using testing::WsPeer;
using namespace std::chrono_literals;

// Drives agent sessions against an in-process WebSocket server and checks both directions: the
// frames the server received and the events the session published, each as a short text.
// convai_config points a configuration at the server, and open runs the asynchronous opening to
// its end and hands over the session. A test then takes the event stream, pushes or receives,
// closes the session and drains the stream. Draining before the close could block, since the
// stream stays open while the session holds it, and the server's log is read after
// wait_for_finished so that its closing entry is there.
ElevenLabsConfig convai_config(const FakeWsServer& server, std::optional<std::string> agent = "agent-1",
                               std::string_view path = "/v1/convai/conversation") {
  ElevenLabsConfig c = ElevenLabsConfig::defaults();
  c.convai_base = server.url(path);
  c.api_key = stt_remote_core::ApiKeySource::literal("el-key");
  c.agent_id = std::move(agent);
  return c;
}

RealtimeSessionPtr open(ElevenLabsConfig config, RealtimeOptions options = {}, stt_remote_core::TlsTrust trust = {}) {
  auto session = run(open_convai_session(std::move(config), std::move(options), std::move(trust)));
  if (!session) {
    // ASSERT macros need a function returning void, so the failure is recorded here and the throw
    // ends the test before it can use a missing session.
    ADD_FAILURE() << session.error().display();
    throw std::runtime_error("open failed");
  }
  return std::move(*session);
}

// Has the shape of testing::OpenAt, so the script and close-case helpers can open a session with
// the default agent and path.
RealtimeSessionPtr open_at(const FakeWsServer& server) { return open(convai_config(server)); }

TEST(ConvaiSession, TheAgentIdComesFromTheConfigurationElseFromExtra) {
  struct Case {
    std::optional<std::string> configured;
    std::optional<json::Value> extra;
    std::string path;
    std::string target;  // empty: the opening fails
  };
  const std::string failure =
      "internal: Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass extra={\"agent_id\": ...})";
  // The configured id wins over extra, and an empty string counts as set, giving "agent_id="
  // instead of a failure. The id is form-encoded, so "a&b c" becomes "a%26b+c", and it is joined
  // with "&" when the path already has a query. A number as id, or an extra that is an array,
  // counts as no id at all.
  const Case cases[] = {
      {"cfg", json::Value{{"agent_id", "extra"}}, "/v1/convai/conversation", "/v1/convai/conversation?agent_id=cfg"},
      {std::nullopt, json::Value{{"agent_id", "from extra"}}, "/v1/convai/conversation",
       "/v1/convai/conversation?agent_id=from+extra"},
      {"a&b c", std::nullopt, "/c?x=1", "/c?x=1&agent_id=a%26b+c"},
      {"", std::nullopt, "/c", "/c?agent_id="},
      {std::nullopt, json::Value{{"agent_id", ""}}, "/c", "/c?agent_id="},
      {std::nullopt, json::Value{{"agent_id", 42}}, "/c", ""},
      {std::nullopt, json::Value::array({"agent_id"}), "/c", ""},
      {std::nullopt, std::nullopt, "/c", ""},
  };
  FakeWsServer server([](WsPeer& peer) {
    while (peer.read()) {
    }
  });
  // Counts the successful openings so far. A failing case must leave the server's own count at
  // this number, which shows that the missing id is noticed before any connection is made.
  std::size_t connections = 0;
  for (const auto& c : cases) {
    RealtimeOptions options;
    options.extra = c.extra;
    options.voice_id = "ignored";
    auto r = run(open_convai_session(convai_config(server, c.configured, c.path), options));
    if (c.target.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), failure);
      EXPECT_EQ(server.connection_count(), connections);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(run((*r)->close()));
    // Each case closes its session and waits for the connection to finish before the next one
    // opens, so the last handshake belongs to this case.
    ASSERT_TRUE(server.wait_for_finished(++connections));
    const auto hs = server.handshakes().back();
    EXPECT_EQ(hs.target, c.target);
    EXPECT_EQ(hs.header("xi-api-key"), "el-key");
    EXPECT_FALSE(hs.header("authorization"));
  }
}

TEST(ConvaiSession, PushedAudioIsTheOnlyClientMessage) {
  ConnectionFrames log;
  // The list is opened inside the handler, once per connection, so the single session here is
  // logged under index 0.
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  auto session = open(convai_config(server));
  auto events = session->events();
  EXPECT_EQ(&session->capabilities(), &elevenlabs_capabilities());
  const std::string unsupported =
      "capability not supported by backend: convai expects audio input; use push_audio (or convai's user_message API)";
  EXPECT_EQ(run(session->push_text("hi")).error().display(), unsupported);
  // Empty audio is accepted but sends nothing: the log below starts with the three-byte push.
  ASSERT_TRUE(run(session->push_audio(Bytes())));
  // The length is given because the data starts with a zero byte. Bytes 00 01 02 become "AAEC" in
  // base64.
  ASSERT_TRUE(run(session->push_audio(Bytes::copy(std::string("\0\1\2", 3)))));
  // Both calls succeed without a frame: in the log, the chunk for "a" directly follows "AAEC".
  ASSERT_TRUE(run(session->commit_input()));
  ASSERT_TRUE(run(session->interrupt()));
  ASSERT_TRUE(run(session->push_audio(Bytes::copy("a"))));
  ASSERT_TRUE(run(session->push_audio(Bytes::copy("ab"))));
  ASSERT_TRUE(run(session->close()));
  // A second close succeeds too and adds no second closing entry to the log.
  ASSERT_TRUE(run(session->close()));
  EXPECT_EQ(run(session->push_text("hi")).error().display(), unsupported);
  ASSERT_TRUE(server.wait_for_finished(1));
  EXPECT_EQ(log.of(0), (std::vector<std::string>{R"({"user_audio_chunk":"AAEC"})", R"({"user_audio_chunk":"YQ=="})",
                                                 R"({"user_audio_chunk":"YWI="})", "<closed 1000>"}));
  // The stream ends once the writer has ended; from then on audio is refused.
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{"done"});
  auto late = run(session->push_audio(Bytes::copy("x")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "transport error: convai: stream closed");
}

TEST(ConvaiSession, ServerMessagesBecomeEventsAndBadTextIsReported) {
  // Audio numbers count published chunks only, so the errors between #4 and #5 use none up.
  // Decoding is lenient: missing padding and whitespace are accepted, "AA!=" gives an empty chunk
  // that still takes number 2, and data may go on after padding, as "AA==AAE=" gives 00 and then
  // 00 01. Malformed JSON, a missing or doubled member, a wrong type and trailing text each give
  // one error, and the session carries on with the next message.
  const std::vector<std::pair<std::string, std::vector<std::string>>> script = {
      {R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{"conversation_id":"c1"}})", {}},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":1}})", {"audio_out #0 [00 01]"}},
      {R"({"audio_event":{"audio_base_64":"AAE"},"type":"audio"})", {"audio_out #1 [00 01]"}},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA!="}})", {"audio_out #2 []"}},
      {R"({"type":"audio","audio_event":{"audio_base_64":"A A\nE="}})", {"audio_out #3 [00 01]"}},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA==AAE="}})", {"audio_out #4 [00 00 01]"}},
      {R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"hello"}})",
       {"inbound_transcript \"hello\" final"}},
      {R"({"type":"agent_response","agent_response_event":{"agent_response":"Hi!"}})", {"outbound_text \"Hi!\" final"}},
      {R"({"type":"agent_response","agent_response_event":{}})", {}},
      {R"({"type":"agent_response","agent_response_event":{"corrected_response":"only"}})", {}},
      {R"({"type":"agent_response_correction","agent_response_correction_event":{"agent_response":"x","corrected_response":"Hey"}})",
       {"outbound_text \"Hey\" final"}},
      {R"({"type":"interruption","interruption_event":{"event_id":3}})", {"barge_in"}},
      {R"({"type":"ping","ping_event":{"event_id":4,"ping_ms":null}})", {}},
      {R"({"type":"something_new","whatever":[1]})", {}},
      {"not json", {"error"}},
      {R"({"type":"ping"})", {"error"}},
      {R"({"type":"audio","audio_event":{"event_id":5}})", {"error"}},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA==","event_id":-1}})", {"error"}},
      {R"({"audio_event":{"audio_base_64":"AA=="}})", {"error"}},
      {R"({"type":7})", {"error"}},
      {R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"a","user_transcript":"b"}})",
       {"error"}},
      {R"({"type":"interruption"} {})", {"error"}},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA=="}})", {"audio_out #5 [00]"}},
  };
  FakeWsServer server([&](WsPeer& peer) {
    for (const auto& [text, events] : script) peer.send_text(text);
    // Valid JSON in a binary frame must publish nothing. If it were parsed, a barge_in would turn
    // up in the probe below.
    peer.send_binary(R"({"type":"interruption"})");
    // Nothing is sent back, not even for the ping.
    EXPECT_FALSE(peer.read());
  });
  auto session = open(convai_config(server));
  auto events = session->events();
  std::vector<std::string> expected;
  for (const auto& [text, items] : script) expected.insert(expected.end(), items.begin(), items.end());
  auto got = describe_next(*events, expected.size());
  // describe_next returns a shorter list when it fails, so the size must hold before the loop
  // indexes both lists.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The script marks failures with the bare word "error". Only the fixed prefix is compared
    // here; the parser's wording is checked separately through parse_convai_message.
    if (expected[i] == "error") {
      EXPECT_TRUE(got[i].starts_with("error: transport error: convai parse: ")) << got[i];
    } else {
      EXPECT_EQ(got[i], expected[i]);
    }
  }
  // Shows two things at once: no event beyond the expected ones came, and the stream is still
  // open, since the earlier errors did not end it.
  EXPECT_EQ(probe(*events), "pending");
  ASSERT_TRUE(run(session->close()));
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{"done"});
  // Asking the session for its events again after the end gives a stream with nothing left, not a
  // replay.
  EXPECT_EQ(probe(*session->events()), "end");
}

TEST(ConvaiMessages, ParseErrorsNameWhatWasWrong) {
  struct Case {
    std::string text;
    std::string fragment;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", "missing field `ping_event`"},
      {R"({"type":"audio","audio_event":{}})", "missing field `audio_base_64`"},
      {R"({"ping_event":1})", "missing field `type`"},
      {R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"a","user_transcript":"b"}})",
       "duplicate field `user_transcript`"},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA==","event_id":1.5}})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_convai_message(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searches for a fragment, so the parser may add other detail around the part that names the
    // fault.
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
  }
  // An id inside another member is not picked up, and its absence is no error. The next message
  // has the id at the top level, where it is read even though it comes before the type.
  auto init = parse_convai_message(R"({"type":"conversation_initiation_metadata","x":{"conversation_id":"nested"}})");
  ASSERT_TRUE(init);
  EXPECT_EQ(std::get<convai::InitMeta>(*init).conversation_id, std::nullopt);
  auto direct = parse_convai_message(R"({"conversation_id":"c9","type":"conversation_initiation_metadata"})");
  EXPECT_EQ(std::get<convai::InitMeta>(*direct).conversation_id, "c9");
  EXPECT_EQ(convai_audio_message(Bytes::copy(std::string("\0\1\2", 3))), R"({"user_audio_chunk":"AAEC"})");
}

// The service sends a correction under "corrected_agent_response", beside the original text;
// "corrected_response" stays read, and wins when both are there.
TEST(ConvaiSession, CorrectionsAreReadUnderEitherName) {
  // A null member counts as absent, so the third message falls back to "named". In the second,
  // "ours" wins although it comes later in the object. A correction with neither name usable
  // publishes nothing and is not an error.
  const testing::Script script = {
      {R"({"type":"agent_response_correction","agent_response_correction_event":{"original_agent_response":"Hello there, how can I help you with","corrected_agent_response":"Hello there, how can I"}})",
       {"outbound_text \"Hello there, how can I\" final"}},
      {R"({"agent_response_correction_event":{"corrected_agent_response":"agent's","corrected_response":"ours","event_id":7},"type":"agent_response_correction"})",
       {"outbound_text \"ours\" final"}},
      {R"({"type":"agent_response_correction","agent_response_correction_event":{"corrected_agent_response":"named","corrected_response":null}})",
       {"outbound_text \"named\" final"}},
      {R"({"type":"agent_response_correction","agent_response_correction_event":{"original_agent_response":"only the original"}})", {}},
      {R"({"type":"agent_response_correction","agent_response_correction_event":{"corrected_agent_response":null}})", {}},
      // An answer is read from its own member only.
      {R"({"type":"agent_response","agent_response_event":{"corrected_agent_response":"not an answer"}})", {}},
      {R"({"type":"agent_response","agent_response_event":{"agent_response":"An answer."}})", {"outbound_text \"An answer.\" final"}},
  };
  // Zero reads: the session sends no opening message, so a server waiting for one would hang
  // before playing the script.
  testing::expect_script(script, 0, open_at);

  // Null is tolerated, but another type is not: the number 3 makes the whole message a parse
  // error.
  auto wrong = parse_convai_message(
      R"({"type":"agent_response_correction","agent_response_correction_event":{"corrected_agent_response":3}})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("invalid type"), std::string::npos) << wrong.error();
}

// The service ends a failed conversation with a close code other than 1000.
TEST(ConvaiSession, AFailureCloseIsAnErrorBeforeDone) {
  const std::string initiation =
      R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{"conversation_id":"conv_1","agent_output_audio_format":"pcm_16000"}})";
  // The initiation message publishes nothing, so the lists start with the outcome of the close.
  // Codes 1008 and 1011 give an error and then done, with a fixed text filling in for an empty
  // reason. Code 1000 gives done alone, even when a reason is present.
  const testing::CloseCase cases[] = {
      {{initiation}, 1008, "Invalid message received",
       {"error: backend rejected request (1008): Invalid message received", "done"}},
      {{initiation}, 1011, "", {"error: backend rejected request (1011): the service closed the session", "done"}},
      {{initiation}, 1000, "conversation ended", {"done"}},
      {{}, 0, "", {"done"}},
  };
  testing::expect_close_cases(cases, 0, open_at);
}

TEST(ConvaiSession, ABrokenConnectionEndsWithTheErrorThenDone) {
  // Held by pointer so that the test can destroy the server while the session is still open.
  auto server = std::make_unique<FakeWsServer>([](WsPeer& peer) {
    peer.send_text(R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"hi"}})");
    peer.pause(10s);  // until the server is torn down under the connection
  });
  auto session = open(convai_config(*server));
  auto events = session->events();
  // Waiting for the transcript first makes sure the session was receiving before the connection
  // breaks, so the two items after it come from the break alone.
  EXPECT_EQ(describe_next(*events, 1), std::vector<std::string>{"inbound_transcript \"hi\" final"});
  server.reset();
  auto tail = describe_next(*events, 2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_TRUE(tail[0].starts_with("error: transport error: convai recv: ")) << tail[0];
  EXPECT_EQ(tail[1], "done");
  // The writer still runs until the session lets it go; a push whose send fails ends it too.
  EXPECT_EQ(probe(*events), "pending");
  // The stream object outlives the session. Letting go of the session is what ends it here,
  // without a close call; the longer wait gives the writer time to finish.
  session.reset();
  EXPECT_EQ(probe(*events, 5000ms), "end");
}

TEST(ConvaiSession, ASlowConsumerLosesNoEvent) {
  FakeWsServer server([](WsPeer& peer) {
    // Each message becomes one numbered chunk, so a lost event would shift the later numbers away
    // from their positions in the list.
    for (int i = 0; i < 100; ++i) peer.send_text(R"({"type":"audio","audio_event":{"audio_base_64":"AA=="}})");
    peer.close();
  });
  auto session = open(convai_config(server));
  auto events = session->events();
  // Gives the events time to pile up before the first read.
  std::this_thread::sleep_for(100ms);
  // 100 chunks and the final done. The done arrives before the session is closed, because the
  // server closed the connection itself.
  auto got = describe_next(*events, 101);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[63], "audio_out #63 [00]");
  EXPECT_EQ(got[99], "audio_out #99 [00]");
  EXPECT_EQ(got[100], "done");
  ASSERT_TRUE(run(session->close()));
}

TEST(ConvaiSession, WorksOverTls) {
  auto cert = testing::TestCertificate::make();
  ConnectionFrames log;
  FakeWsServer server(
      [&](WsPeer& peer) {
        // Sent before the log starts reading, since read_to_end does not return until the client
        // has closed.
        peer.send_text(R"({"type":"agent_response","agent_response_event":{"agent_response":"secure"}})");
        log.read_to_end(peer, log.open());
      },
      {.tls = cert, .refuse_status = std::nullopt});
  // The session is given the test certificate's own CA as trust, which lets it accept the loopback
  // server. The rest is the same exchange as without TLS, one message each way and a normal close.
  auto session = open(convai_config(server), {}, stt_remote_core::TlsTrust{cert.ca_pem});
  auto events = session->events();
  EXPECT_EQ(describe_next(*events, 1), std::vector<std::string>{"outbound_text \"secure\" final"});
  ASSERT_TRUE(run(session->push_audio(Bytes::copy("a"))));
  ASSERT_TRUE(run(session->close()));
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{"done"});
  ASSERT_TRUE(server.wait_for_finished(1));
  EXPECT_EQ(log.of(0), (std::vector<std::string>{R"({"user_audio_chunk":"YQ=="})", "<closed 1000>"}));
}

}  // namespace
}  // namespace kelvo::tts_runtime_elevenlabs
