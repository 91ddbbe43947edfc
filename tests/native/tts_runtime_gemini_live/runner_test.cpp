// The Gemini Live backend against a loopback stand-in of the service: the key in the query and
// nowhere else, the setup as the first frame, the client messages, server messages to events
// (invalid ones skipped silently), the ends of a session, TLS.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "../tts_realtime_support/connection_frames.hpp"
#include "../tts_realtime_support/describe.hpp"
#include "../tts_realtime_support/scripted_service.hpp"
#include "core/log.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_gemini_live/messages.hpp"
#include "tts_runtime_gemini_live/runner.hpp"

namespace kelvo::tts_runtime_gemini_live {
namespace {

using namespace tts_core;
using stt_core::Bytes;
using stt_core::SttErrorKind;
using testing::describe_all;
using testing::describe_next;
using testing::FakeWsServer;
using testing::ConnectionFrames;
using testing::probe;
using testing::run;
using testing::WsPeer;
using namespace std::chrono_literals;

// Drives GeminiLiveRunner over WebSocket connections to a FakeWsServer, whose handler plays the
// service on each connection. config_for points a runner at the server and open starts a session;
// ConnectionFrames records what the client sent, while describe_next, describe_all and probe turn
// the session's events into strings. Handlers that answer first read one frame, the setup, and
// then send. Recorded frames are compared after wait_for_finished, since the handler may still be
// reading before that. The key mixes a space with characters that are special in a query, so its
// raw and encoded forms differ and both can be searched for.
const std::string kKey = "k y&=+/z";

GeminiLiveConfig config_for(const FakeWsServer& server) {
  GeminiLiveConfig c = GeminiLiveConfig::defaults();
  c.ws_base = server.url("/ws/live");
  c.api_key = stt_remote_core::ApiKeySource::literal(kKey);
  return c;
}

// Reports the failure and then throws, because a function that returns a value cannot use the
// fatal ASSERT macros. Several tests pass a temporary runner, which is destroyed while the session
// is still in use, so a session must not depend on its runner staying alive.
RealtimeSessionPtr open(const GeminiLiveRunner& runner, RealtimeOptions options = {}) {
  auto session = run(runner.open_realtime(std::move(options)));
  if (!session) {
    ADD_FAILURE() << session.error().display();
    throw std::runtime_error("open_realtime failed");
  }
  return std::move(*session);
}

// Builds the exact text of the setup frame, so member order matters. The voice is inserted without
// JSON escaping and must not need any. instruction_member goes in directly after the model and has
// to bring its own leading comma; the final two braces close the setup and the outer object.
std::string setup_with(std::string_view voice, std::string_view instruction_member = "") {
  return std::string(R"({"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":{"prebuilt_voice_config":{"voice_name":")") +
         std::string(voice) + R"("}}}},"model":"models/gemini-2.0-flash-live-001")" + std::string(instruction_member) + "}}";
}

// Makes one call of each kind and compares the whole list of frames, so a call that should send
// nothing is checked by the absence of a frame. Empty audio, interrupt and the second close send
// none, whereas empty text still sends a turn.
TEST(GeminiLive, TheKeyTravelsOnlyInTheQueryAndTheSetupIsTheFirstFrame) {
  ConnectionFrames log;
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  GeminiLiveRunner runner(config_for(server));
  RealtimeOptions options;
  options.language = "de";  // none of these three changes the URL or the setup
  options.temperature = 0.9f;
  options.extra = json::Value{{"model", "other"}};
  auto session = open(runner, options);
  ASSERT_TRUE(run(session->push_text("hi")));
  ASSERT_TRUE(run(session->push_text("")));
  ASSERT_TRUE(run(session->push_audio(Bytes())));
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The bytes 00 01 02 appear as "AAEC" in base64.
  ASSERT_TRUE(run(session->push_audio(Bytes::copy(std::string("\0\1\2", 3)))));
  // Committing sends a completed turn with an empty list of turns.
  ASSERT_TRUE(run(session->commit_input()));
  ASSERT_TRUE(run(session->interrupt()));
  ASSERT_TRUE(run(session->close()));
  ASSERT_TRUE(run(session->close()));
  // The close frame is the last entry expected, so the log is read after the handler has seen the
  // connection end.
  ASSERT_TRUE(server.wait_for_finished(1));

  EXPECT_EQ(log.of(0),
            (std::vector<std::string>{
                setup_with("Puck"),
                R"({"client_content":{"turn_complete":true,"turns":[{"parts":[{"text":"hi"}],"role":"user"}]}})",
                R"({"client_content":{"turn_complete":true,"turns":[{"parts":[{"text":""}],"role":"user"}]}})",
                R"({"realtime_input":{"media_chunks":[{"data":"AAEC","mime_type":"audio/pcm;rate=16000"}]}})",
                R"({"client_content":{"turn_complete":true,"turns":[]}})",
                "<closed 1000>",
            }));
  const auto hs = server.handshakes().at(0);
  // Form encoding of the key: the space becomes a plus, and the real plus becomes %2B so that the
  // two stay distinct. The ampersand, equals sign and slash become %26, %3D and %2F; a raw
  // ampersand would have cut the key short.
  EXPECT_EQ(hs.target, "/ws/live?key=k+y%26%3D%2B%2Fz");
  // Looks for the start of the key in its raw and its encoded form in each handshake header.
  for (const auto& [name, value] : hs.headers) {
    EXPECT_EQ(value.find("k y"), std::string::npos) << name;
    EXPECT_EQ(value.find("k+y"), std::string::npos) << name;
  }
  EXPECT_FALSE(hs.header("authorization"));
}

// An option that is present wins even when it is empty. An empty voice is sent as "" instead of
// Puck, and empty instructions replace the configured "be brief" with an empty text. The
// configuration counts when the option is absent, and with neither set the system_instruction
// member is left out.
TEST(GeminiLive, TheSetupTakesTheVoiceAndInstructionsOfTheOptionsElseTheConfiguration) {
  struct Case {
    std::optional<std::string> option_voice;
    std::optional<std::string> option_instructions;
    std::optional<std::string> config_instructions;
    std::string setup;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, setup_with("Puck")},
      {"", std::nullopt, std::nullopt, setup_with("")},
      {"Kore", "", "be brief", setup_with("Kore", R"(,"system_instruction":{"parts":[{"text":""}]})")},
      {std::nullopt, std::nullopt, "be brief", setup_with("Puck", R"(,"system_instruction":{"parts":[{"text":"be brief"}]})")},
  };
  ConnectionFrames log;
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto config = config_for(server);
    config.instructions = c.config_instructions;
    GeminiLiveRunner runner(config);
    RealtimeOptions options;
    options.voice_id = c.option_voice;
    options.instructions = c.option_instructions;
    auto session = open(runner, options);
    ASSERT_TRUE(run(session->close()));
    // The count of finished connections is cumulative, so each round waits for one more and then
    // reads the log of the connection just closed, at index n - 1.
    ASSERT_TRUE(server.wait_for_finished(++n));
    EXPECT_EQ(log.of(n - 1), (std::vector<std::string>{c.setup, "<closed 1000>"}));
  }
}

// Audio numbers run on across messages and count audio events alone. Within a message the events
// come in a fixed order: the parts, the input transcription, the output transcription, then the
// barge-in.
TEST(GeminiLive, ServerMessagesBecomeEventsAndInvalidOnesAreSkipped) {
  // Each row pairs a message with the events it must cause. The audio/ prefix is case-sensitive.
  // Data in the URL-safe alphabet still yields an event, an empty one that uses up number 3, while
  // line breaks and missing padding are tolerated: "AA\r\nE" decodes to 00 01. An invalid message
  // is dropped whole, so the row with "lost" gives neither the transcript nor the barge-in; a
  // repeated member, a null list or trailing text has the same effect. The valid last row shows
  // that the session carries on afterwards.
  const std::vector<std::pair<std::string, std::vector<std::string>>> script = {
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"AAE="}},{"text":"Hi"},{"inlineData":{"mimeType":"audio/pcm","data":"AA=="}}]},"inputTranscription":{"text":"hello"},"outputTranscription":{"text":"Hi there"},"interrupted":true}})",
       {"audio_out #0 [00 01]", "outbound_text \"Hi\" more", "audio_out #1 [00]", "inbound_transcript \"hello\" final",
        "outbound_text \"Hi there\" final", "barge_in"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/","data":"QUJD"},"text":"both"}]}}})",
       {"audio_out #2 [41 42 43]", "outbound_text \"both\" more"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"Audio/pcm","data":"AA=="}},{"inlineData":{"mimeType":"image/png","data":"AA=="}},{}]}}})",
       {}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AA-_"}}]}}})",
       {"audio_out #3 []"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AA\r\nE"}}]}}})",
       {"audio_out #4 [00 01]"}},
      {R"({"serverContent":{"modelTurn":{}}})", {}},
      {R"({"serverContent":{"interrupted":false,"turnComplete":true}})", {}},
      {R"({"serverContent":{}})", {}},
      {R"({"serverContent":null})", {}},
      {R"({"setupComplete":{},"other":[1,2]})", {}},
      {R"({"serverContent":{"unknown":{"x":1},"interrupted":true},"usage":"n"})", {"barge_in"}},
      // Invalid: no event for any part of them, and no error either.
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm"}}]},"inputTranscription":{"text":"lost"},"interrupted":true}})",
       {}},
      {R"({"serverContent":{"interrupted":true,"interrupted":true}})", {}},
      {R"({"serverContent":{"interrupted":"yes"}})", {}},
      {R"({"serverContent":{"modelTurn":{"parts":null}}})", {}},
      {R"({"serverContent":{"inputTranscription":{"text":null}}})", {}},
      {R"({"serverContent":{"interrupted":true}} trailing)", {}},
      {"not json", {}},
      {R"({"serverContent":{"outputTranscription":{"text":"last"}}})", {"outbound_text \"last\" final"}},
  };
  FakeWsServer server([&](WsPeer& peer) {
    (void)peer.read();  // the setup
    for (const auto& [text, events] : script) peer.send_text(text);
    peer.close();
  });
  GeminiLiveRunner runner(config_for(server));
  auto session = open(runner);
  auto events = session->events();
  std::vector<std::string> expected;
  // Rows without events add nothing to the flat list, so an unwanted event from a skipped message
  // would shift it and fail the comparison.
  for (const auto& [text, items] : script) expected.insert(expected.end(), items.begin(), items.end());
  expected.push_back("done");
  EXPECT_EQ(describe_next(*events, expected.size()), expected);
  // After the service closed, the stream ends only once the writer has ended: here a push
  // whose send fails, or the session's close.
  EXPECT_EQ(probe(*events), "pending");
  ASSERT_TRUE(run(session->close()));
  // Done was already delivered, so closing ends the stream without a second one.
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{});
  EXPECT_EQ(run(session->push_text("late")).error().display(), "transport error: gemini live: stream closed");
  EXPECT_EQ(run(session->push_audio(Bytes::copy("a"))).error().display(), "transport error: gemini live: stream closed");
  EXPECT_EQ(run(session->interrupt()).error().display(), "transport error: gemini live: stream closed");
  EXPECT_TRUE(run(session->push_audio(Bytes())));  // nothing to queue
  EXPECT_TRUE(run(session->close()));
  // Asking for the events again after the end gives a stream that has ended, not one that waits.
  EXPECT_EQ(probe(*session->events()), "end");
}

// The service sends its messages as the SDK reads them: in binary frames too (its
// setupComplete first), with members the session does not read.
TEST(GeminiLive, BinaryFramesHoldingUtf8AreReadAsServerMessages) {
  // Skipped frames take no audio number, so the last row is #1 after the first audio's #0. A
  // transcription marked "finished":false is still reported as final.
  const std::vector<std::pair<std::string, std::vector<std::string>>> binary = {
      {R"({"setupComplete":{}})", {}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AAE=","mimeType":"audio/pcm;rate=24000"}}],"role":"model"}}})",
       {"audio_out #0 [00 01]"}},
      {R"({"serverContent":{"outputTranscription":{"text":"Grüß dich","finished":false}},"usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})",
       {"outbound_text \"Grüß dich\" final"}},
      {R"({"serverContent":{"inputTranscription":{"text":"hallo"},"interrupted":true}})",
       {"inbound_transcript \"hallo\" final", "barge_in"}},
      {R"({"serverContent":{"turnComplete":true,"generationComplete":true}})", {}},
      {R"({"goAway":{"timeLeft":"10s"}})", {}},
      // Skipped as an invalid text frame would be: not UTF-8, not JSON, not a valid message.
      {"{\"serverContent\":{\"outputTranscription\":{\"text\":\"\xff\"}}}", {}},
      {std::string("\0\x01\x02", 3), {}},
      {R"({"serverContent":{"interrupted":"yes"}})", {}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AAE=","mimeType":"audio/pcm"}}]}}})",
       {"audio_out #1 [00 01]"}},
  };
  FakeWsServer server([&](WsPeer& peer) {
    (void)peer.read();  // the setup
    for (const auto& [data, events] : binary) peer.send_binary(data);
    // A text frame after the binary ones shows that both kinds feed the same stream in order of
    // arrival.
    peer.send_text(R"({"serverContent":{"outputTranscription":{"text":"text frame"}}})");
    peer.close();
  });
  auto session = open(GeminiLiveRunner(config_for(server)));
  auto events = session->events();
  std::vector<std::string> expected;
  for (const auto& [data, items] : binary) expected.insert(expected.end(), items.begin(), items.end());
  expected.push_back("outbound_text \"text frame\" final");
  expected.push_back("done");
  EXPECT_EQ(describe_next(*events, expected.size()), expected);
  ASSERT_TRUE(run(session->close()));
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{});
}

// The service ends a failed session with a close frame: its code and reason are the failure.
TEST(GeminiLive, AFailureCloseIsAnErrorBeforeDoneAndANormalCloseIsNot) {
  const std::string setup_complete = R"({"setupComplete":{}})";
  const testing::CloseCase cases[] = {
      {{setup_complete}, 1008, "API key not valid. Please pass a valid API key.",
       {"error: backend rejected request (1008): API key not valid. Please pass a valid API key.", "done"}},
      {{}, 1007, "Request contains an invalid argument.",
       {"error: backend rejected request (1007): Request contains an invalid argument.", "done"}},
      {{setup_complete}, 1011, "", {"error: backend rejected request (1011): the service closed the session", "done"}},
      {{setup_complete}, 1000, "", {"done"}},
      {{}, 0, "", {"done"}},
  };
  testing::expect_close_cases(cases, 1, [](const FakeWsServer& server) { return open(GeminiLiveRunner(config_for(server))); });
}

// Covers the other way for the stream to end after the service has closed: no call to close, just
// a push that cannot be sent.
TEST(GeminiLive, AfterTheServiceClosedAPushWhoseSendFailsEndsTheStream) {
  FakeWsServer server([&](WsPeer& peer) {
    (void)peer.read();
    peer.close();
  });
  GeminiLiveRunner runner(config_for(server));
  auto session = open(runner);
  auto events = session->events();
  EXPECT_EQ(describe_next(*events, 1), std::vector<std::string>{"done"});
  // Done alone does not end the stream, because the writer is still waiting for something to send.
  EXPECT_EQ(probe(*events), "pending");
  // Accepted into the queue; the writer's send fails on the closed connection and it ends.
  EXPECT_TRUE(run(session->push_text("too late")));
  // push_text returns before the send is tried, so the end comes a little later and the probe is
  // given up to five seconds to see it.
  EXPECT_EQ(probe(*events, 5000ms), "end");
  EXPECT_EQ(run(session->push_text("later")).error().display(), "transport error: gemini live: stream closed");
}

// Destroying the session without calling close must still send a normal close frame, so the
// service sees code 1000 and not a connection that just breaks off.
TEST(GeminiLive, DroppingTheSessionClosesTheConnection) {
  ConnectionFrames log;
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  GeminiLiveRunner runner(config_for(server));
  auto session = open(runner);
  session.reset();
  ASSERT_TRUE(server.wait_for_finished(1));
  EXPECT_EQ(log.of(0), (std::vector<std::string>{setup_with("Puck"), "<closed 1000>"}));
}

TEST(GeminiLive, TheKeyAndTheUrlAppearInNoErrorAndNoLogRecord) {
  // Created before the first connection and at the lowest level, so the records of each attempt
  // below are included in the search at the end.
  log::CaptureSink sink(log::Level::Trace);
  // Searches for three traces: the raw start of the key, its encoded start, and the query
  // parameter's name, which would betray a quoted URL.
  auto check = [&](const stt_core::SttError& e) {
    const auto text = e.display();
    EXPECT_EQ(text.find("k y"), std::string::npos) << text;
    EXPECT_EQ(text.find("k+y"), std::string::npos) << text;
    EXPECT_EQ(text.find("key="), std::string::npos) << text;
  };
  // This server turns the handshake down with status 403, so the failure happens while the URL
  // with the key is in use.
  FakeWsServer refusing([](WsPeer&) {}, {.tls = std::nullopt, .refuse_status = 403});
  auto refused = run(GeminiLiveRunner(config_for(refusing)).open_realtime({}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("transport error: ws connect: ")) << refused.error().display();
  check(refused.error());

  auto config = config_for(refusing);
  config.ws_base = "ws://127.0.0.1:1/ws/live";  // nothing listens there
  auto unreachable = run(GeminiLiveRunner(config).open_realtime({}));
  ASSERT_FALSE(unreachable);
  check(unreachable.error());

  // A scheme that is not a WebSocket one takes a different error path, where quoting the offending
  // URL would be an easy mistake.
  config.ws_base = "http://127.0.0.1:1/ws/live";
  auto wrong_scheme = run(GeminiLiveRunner(config).open_realtime({}));
  ASSERT_FALSE(wrong_scheme);
  check(wrong_scheme.error());

  // A session that fails while it runs.
  FakeWsServer server([&](WsPeer& peer) {
    (void)peer.read();
    peer.send_text("{broken");
  });
  auto session = open(GeminiLiveRunner(config_for(server)));
  auto events = session->events();
  for (const auto& item : describe_next(*events, 1)) EXPECT_EQ(item.find("k y"), std::string::npos) << item;
  ASSERT_TRUE(run(session->close()));
  (void)describe_all(*events);

  // Fields are joined as key=value before the search, so a log field whose own name ends in "key"
  // would also fail the last check, whatever its value.
  for (const auto& r : sink.records()) {
    std::string all = r.target + " " + r.message;
    for (const auto& f : r.fields) all += " " + f.key + "=" + f.value;
    EXPECT_EQ(all.find("k y"), std::string::npos) << all;
    EXPECT_EQ(all.find("k+y"), std::string::npos) << all;
    EXPECT_EQ(all.find("key="), std::string::npos) << all;
  }
}

// The key is resolved inside open_realtime: constructing the runner with an unset variable
// succeeds, and the failure comes before the server sees a connection.
TEST(GeminiLive, AKeyThatCannotBeResolvedFailsBeforeAnyConnection) {
  FakeWsServer server([](WsPeer&) {});
  auto config = config_for(server);
  ::unsetenv("KELVO_TEST_UNSET_GOOGLE_KEY");
  config.api_key = stt_remote_core::ApiKeySource::env("KELVO_TEST_UNSET_GOOGLE_KEY");
  auto r = run(GeminiLiveRunner(config).open_realtime({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "authentication failed");
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(GeminiLive, WorksOverTls) {
  auto cert = testing::TestCertificate::make();
  ConnectionFrames log;
  FakeWsServer server(
      [&](WsPeer& peer) {
        // The handler reads the setup by itself, so that it can answer before reading on. Going
        // straight to read_to_end would hold the answer back until the client had closed.
        const auto conn = log.open();
        log.read_one(peer, conn);
        peer.send_text(R"({"serverContent":{"outputTranscription":{"text":"secure"}}})");
        log.read_to_end(peer, conn);
      },
      {.tls = cert, .refuse_status = std::nullopt});
  auto config = config_for(server);
  // The authority comes in through the config here, which is what lets the client accept the test
  // certificate.
  config.tls.ca_pem = cert.ca_pem;
  auto session = open(GeminiLiveRunner(config));
  auto events = session->events();
  EXPECT_EQ(describe_next(*events, 1), std::vector<std::string>{"outbound_text \"secure\" final"});
  ASSERT_TRUE(run(session->close()));
  // The client ends this session, so done arrives after close; in the tests where the service
  // closes first, done is delivered before it.
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{"done"});
  ASSERT_TRUE(server.wait_for_finished(1));
  EXPECT_EQ(log.of(0), (std::vector<std::string>{setup_with("Puck"), "<closed 1000>"}));
}

// Building a runner from the defaults opens no connection and needs no key, so the test runs
// without a server.
TEST(GeminiLive, TheRunnerOffersOnlyRealtimeSessions) {
  const auto defaults = GeminiLiveConfig::defaults();
  EXPECT_TRUE(defaults.ws_base.starts_with("wss://"));
  EXPECT_TRUE(defaults.ws_base.ends_with(
      "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"));
  // The base must carry no query of its own, since the key is added as one when a session opens.
  EXPECT_EQ(defaults.ws_base.find('?'), std::string::npos);
  EXPECT_EQ(defaults.model, "models/gemini-2.0-flash-live-001");
  EXPECT_EQ(defaults.voice, "Puck");
  EXPECT_EQ(defaults.response_modalities, std::vector<std::string>{"AUDIO"});
  EXPECT_EQ(defaults.instructions, std::nullopt);
  EXPECT_EQ(defaults.api_key.held(), "GOOGLE_API_KEY");

  GeminiLiveRunner runner(defaults);
  EXPECT_EQ(runner.backend_kind().name(), "gemini_live");
  EXPECT_EQ(runner.transport_kind(), stt_core::TransportKind::Websocket);
  EXPECT_EQ(&runner.capabilities(), &gemini_live_capabilities());
  // Even an empty text and voice give the capability error, so the refusal does not depend on what
  // the request holds.
  EXPECT_EQ(run(runner.synthesize(text_request("", voice_library("")))).error().display(),
            "capability not supported by backend: gemini live: use open_realtime() \u2014 this backend has no batch "
            "surface");
  EXPECT_EQ(run(runner.synthesize_stream(text_request("hi", voice_library("Puck")))).error().display(),
            "capability not supported by backend: gemini live: use open_realtime() \u2014 this backend has no "
            "streaming-batch surface");
}

}  // namespace
}  // namespace kelvo::tts_runtime_gemini_live
