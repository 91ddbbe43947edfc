// The OpenAI realtime backend against a loopback stand-in of the service: the connection, the
// exact client messages in order, server messages to events, the ends of a session, TLS.
#include <cstdlib>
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
#include "core/base64.hpp"
#include "core/json.hpp"
#include "tts_runtime_openai_realtime/messages.hpp"
#include "tts_runtime_openai_realtime/runner.hpp"

namespace kelvo::tts_runtime_openai_realtime {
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

// The endpoint carries no query here. The runner appends the model itself, as the handshake target
// in the first test shows.
OpenAiRealtimeConfig config_for(const FakeWsServer& server) {
  OpenAiRealtimeConfig c = OpenAiRealtimeConfig::defaults();
  c.endpoint = server.url("/v1/realtime");
  c.api_key = stt_remote_core::ApiKeySource::literal("sk-test");
  return c;
}

// Opens a session or ends the test. The ASSERT macros return void and cannot be used in a function
// with a result, so the failure is recorded with its message and an exception leaves the test
// body.
RealtimeSessionPtr open(const OpenAiRealtimeRunner& runner, RealtimeOptions options = {}) {
  auto session = run(runner.open_realtime(std::move(options)));
  if (!session) {
    ADD_FAILURE() << session.error().display();
    throw std::runtime_error("open_realtime failed");
  }
  return std::move(*session);
}

// The runner is a temporary that is gone when this returns, so the session has to work without it.
// The script and close checks below take this function as their way to open a session.
RealtimeSessionPtr open_at(const FakeWsServer& server) { return open(OpenAiRealtimeRunner(config_for(server))); }

// The settings frame for an untouched configuration. Its members are in alphabetical order at each
// level, as the client's JSON writer sorts them, and the comparisons are exact to the byte.
const std::string kUpdate =
    R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"})";

TEST(OpenAiRealtime, ConnectsWithTheModelAndTwoHeadersAndSendsEveryClientMessageInOrder) {
  // Declared before the server because the handler refers to it; locals are destroyed in reverse
  // order, so the log outlives the server that writes to it.
  ConnectionFrames log;
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  OpenAiRealtimeRunner runner(config_for(server));
  RealtimeOptions options;
  options.voice_id = "verse";
  options.language = "fr";  // not used
  // Neither the temperature nor the model in extra may have an effect: the settings frame below
  // has no temperature, and the handshake names the configured model, not "other".
  options.temperature = 0.3f;
  options.extra = json::Value{{"model", "other"}};
  auto session = open(runner, options);

  ASSERT_TRUE(run(session->push_text("hi")));
  // Empty text is not skipped. Each push_text gives two frames, the conversation item and a
  // response.create, even when the text is "".
  ASSERT_TRUE(run(session->push_text("")));
  // Empty audio sends nothing: three audio pushes are made, but only two append frames are
  // expected.
  ASSERT_TRUE(run(session->push_audio(Bytes())));
  // The explicit length is needed because a literal would otherwise end at its zero byte. One zero
  // byte encodes to "AA==", and 00 01 02 below to "AAEC".
  ASSERT_TRUE(run(session->push_audio(Bytes::copy(std::string("\0", 1)))));
  ASSERT_TRUE(run(session->push_audio(Bytes::copy(std::string("\0\1\2", 3)))));
  // One call, two frames: the buffer is committed and then a response is requested, in that order.
  ASSERT_TRUE(run(session->commit_input()));
  ASSERT_TRUE(run(session->interrupt()));
  ASSERT_TRUE(run(session->close()));
  // Closing twice succeeds and adds no frame, so the log ends with a single "<closed 1000>".
  ASSERT_TRUE(run(session->close()));
  // The frames are recorded by the server's handler, so the log is complete only after that
  // handler has finished.
  ASSERT_TRUE(server.wait_for_finished(1));

  EXPECT_EQ(log.of(0),
            (std::vector<std::string>{
                R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"verse"},"type":"session.update"})",
                R"({"item":{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})",
                R"({"type":"response.create"})",
                R"({"item":{"content":[{"text":"","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})",
                R"({"type":"response.create"})",
                R"({"audio":"AA==","type":"input_audio_buffer.append"})",
                R"({"audio":"AAEC","type":"input_audio_buffer.append"})",
                R"({"type":"input_audio_buffer.commit"})",
                R"({"type":"response.create"})",
                R"({"type":"response.cancel"})",
                "<closed 1000>",
            }));

  const auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.target, "/v1/realtime?model=gpt-4o-realtime-preview");
  EXPECT_EQ(hs.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(hs.header("openai-beta"), "realtime=v1");
  // Collects each occurrence of the two headers in the order sent, which proves that neither is
  // repeated. Names are lowered first because HTTP header names ignore case.
  std::vector<std::string> ours;
  for (const auto& [name, value] : hs.headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "authorization" || lower == "openai-beta") ours.push_back(lower);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"authorization", "openai-beta"}));
}

// The append message is written without a JSON value: it must be the compact writer's text of
// that value to the byte, whatever the audio holds.
TEST(OpenAiRealtime, AnAppendIsTheCompactSortedJsonOfItsAudio) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  // The lengths 0, 1, 2, 3, 256 and 773 cover each remainder modulo 3, and so each Base64 padding:
  // 256 = 3*85 + 1 ends in "==", 773 = 3*257 + 2 ends in "=". The long ones also hold all byte
  // values and a text of many groups.
  for (const std::string& audio : {std::string(), std::string(1, '\0'), std::string("\xff\xfe"), std::string("abc"),
                                   every_byte, std::string(768, '\x7f') + every_byte.substr(0, 5)}) {
    const json::Value expected{{"audio", base64::encode(audio)}, {"type", "input_audio_buffer.append"}};
    EXPECT_EQ(append_audio_message(Bytes::copy(audio)), json::dump(expected)) << audio.size();
  }
}

// Voice and instructions are each taken from the session's options when present there, else from
// the configuration.
TEST(OpenAiRealtime, TheSettingsComeFromTheOptionsElseTheConfiguration) {
  struct Case {
    std::optional<std::string> option_voice;
    std::optional<std::string> option_instructions;
    std::optional<std::string> config_instructions;
    std::string first_frame;
  };
  // What counts is whether an option is present, not whether it has content: in the last case an
  // empty instruction replaces the configured "be brief", and an empty voice replaces "alloy".
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, kUpdate},
      {std::nullopt, std::nullopt, "be brief",
       R"({"session":{"instructions":"be brief","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"})"},
      {"coral", "speak slowly", "be brief",
       R"({"session":{"instructions":"speak slowly","modalities":["audio","text"],"voice":"coral"},"type":"session.update"})"},
      {"", "", "be brief",
       R"({"session":{"instructions":"","modalities":["audio","text"],"voice":""},"type":"session.update"})"},
  };
  ConnectionFrames log;
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto config = config_for(server);
    config.instructions = c.config_instructions;
    OpenAiRealtimeRunner runner(config);
    RealtimeOptions options;
    options.voice_id = c.option_voice;
    options.instructions = c.option_instructions;
    auto session = open(runner, options);
    // A push made at once still goes out after the settings.
    ASSERT_TRUE(run(session->interrupt()));
    ASSERT_TRUE(run(session->close()));
    // The cases share one server and one log. Waiting for the n-th connection to finish before the
    // next one opens keeps the log's index n - 1 tied to this case.
    ASSERT_TRUE(server.wait_for_finished(++n));
    EXPECT_EQ(log.of(n - 1), (std::vector<std::string>{c.first_frame, R"({"type":"response.cancel"})", "<closed 1000>"}));
  }
}

TEST(OpenAiRealtime, ServerMessagesBecomeEventsInOrder) {
  // Each message is paired with the events it must give. Audio is numbered by its own counter:
  // line breaks in the Base64 are skipped, missing padding is accepted, and undecodable "AA!C"
  // still gives an empty event that uses up #2. Known messages without an event and messages that
  // do not parse both have an empty list; the latter are counted separately below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> script = {
      {R"({"type":"response.audio.delta","delta":"AAE="})", {"audio_out #0 [00 01]"}},
      {R"({"type":"response.audio.done","response_id":"r1"})", {}},
      {R"({"delta":"AA\nEC","type":"response.audio.delta","response_id":null})", {"audio_out #1 [00 01 02]"}},
      {R"({"type":"response.audio.delta","delta":"AA!C"})", {"audio_out #2 []"}},
      {R"({"type":"response.audio.delta","delta":"AAE"})", {"audio_out #3 [00 01]"}},
      {R"({"type":"response.audio_transcript.delta","delta":"Hel"})", {"outbound_text \"Hel\" more"}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i","transcript":"hi there"})",
       {"inbound_transcript \"hi there\" final"}},
      {R"({"type":"input_audio_buffer.speech_started"})", {"user_speech_started"}},
      {R"({"type":"input_audio_buffer.speech_stopped","item_id":"i"})", {"user_speech_ended"}},
      {R"({"type":"response.cancelled"})", {"barge_in"}},
      {R"({"type":"response.done","response":{"status":"completed"}})", {}},
      {R"({"type":"session.created","session":{}})", {}},
      {R"({"type":"error","error":{"message":"boom","code":null}})",
       {"error: backend rejected request (0): openai realtime: boom"}},
      {R"({"type":"error","error":{"message":"no code"}})", {"error: backend rejected request (0): openai realtime: no code"}},
      {"not json", {}},
      {R"({"delta":"AA=="})", {}},
      {R"({"type":"response.audio.delta"})", {}},
      {R"({"type":"error","error":{"code":"x"}})", {}},
      {R"({"type":"response.audio.delta","delta":7})", {}},
      {R"({"type":"response.audio.delta","delta":"AA==","delta":"AA=="})", {}},
      {R"({"type":"response.cancelled"} x)", {}},
  };
  FakeWsServer server([&](WsPeer& peer) {
    (void)peer.read();  // the settings
    for (const auto& [text, events] : script) peer.send_text(text);
    // The same text that gives a barge_in as a text frame is sent as a binary one. No further
    // barge_in is expected, so binary frames produce no event.
    peer.send_binary(R"({"type":"response.cancelled"})");
    peer.close();
  });
  OpenAiRealtimeRunner runner(config_for(server));
  auto session = open(runner);
  auto events = session->events();
  std::vector<std::string> expected;
  for (const auto& [text, items] : script) expected.insert(expected.end(), items.begin(), items.end());
  // The texts that do not parse give errors naming what was wrong.
  const std::size_t parse_errors = 7;
  // The exact number of items is awaited: 11 events from the table, 7 parse errors and the final
  // done, 19 in all. The stream stays open after done, so asking for more would wait.
  auto got = describe_next(*events, expected.size() + parse_errors + 1);
  std::vector<std::string> values;
  std::vector<std::string> errors;
  // Parse failures are transport errors, while an "error" message from the service is a rejected
  // request with code 0. The prefix separates the two, and the order is then checked within each
  // group.
  for (auto& g : got) (g.starts_with("error: transport error:") ? errors : values).push_back(g);
  expected.push_back("done");
  EXPECT_EQ(values, expected);
  ASSERT_EQ(errors.size(), parse_errors);
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("error: transport error: openai realtime parse: ")) << e;
  // The parser's position survives in the message: in "not json" the "n" could begin null, and the
  // "o" in column 2 is the first character that cannot fit.
  EXPECT_NE(errors[0].find("at line 1 column 2"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("missing field `type`"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("missing field `delta`"), std::string::npos) << errors[2];
  EXPECT_NE(errors[3].find("missing field `message`"), std::string::npos) << errors[3];
  EXPECT_NE(errors[4].find("invalid type"), std::string::npos) << errors[4];
  EXPECT_NE(errors[5].find("duplicate field `delta`"), std::string::npos) << errors[5];
  EXPECT_NE(errors[6].find("trailing characters"), std::string::npos) << errors[6];
  // Done is the last item; the stream ends once the session lets its writer go.
  EXPECT_EQ(probe(*events), "pending");
  ASSERT_TRUE(run(session->close()));
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{});
  // Once the session is closed, pushes and commits fail with a transport error, whereas a repeated
  // close still succeeds.
  EXPECT_EQ(run(session->push_text("late")).error().display(), "transport error: openai realtime: stream closed");
  EXPECT_EQ(run(session->commit_input()).error().display(), "transport error: openai realtime: stream closed");
  EXPECT_TRUE(run(session->close()));
}

// A response the user spoke over, or that the client cancelled, ends as the service's models
// shape it: "response.done" whose response has the status "cancelled". Every other
// response.done, whatever its shape, gives nothing and no parse error.
TEST(OpenAiRealtime, ACancelledResponseDoneIsABargeIn) {
  // Only the exact text "cancelled" in response.status counts. A capital letter, a number, null,
  // or the word found just in status_details or in place of the response object gives no event.
  // The transcript at the end shows that the session goes on after all of these.
  const testing::Script script = {
      {R"({"event_id":"event_1","response":{"id":"resp_1","conversation_id":"conv_1","modalities":["audio","text"],"object":"realtime.response","output":[],"status":"cancelled","status_details":{"reason":"turn_detected","type":"cancelled"},"voice":"alloy"},"type":"response.done"})",
       {"barge_in"}},
      {R"({"type":"response.done","response":{"status":"cancelled","status_details":{"reason":"client_cancelled","type":"cancelled"}}})",
       {"barge_in"}},
      {R"({"event_id":"event_2","response":{"id":"resp_2","object":"realtime.response","output":[],"status":"completed"},"type":"response.done"})",
       {}},
      {R"({"event_id":"event_3","response":{"id":"resp_3","object":"realtime.response","status":"failed","status_details":{"error":{"code":"x","message":"m","type":"server_error"},"type":"failed"}},"type":"response.done"})",
       {}},
      {R"({"type":"response.done","response":{"status":"incomplete","status_details":{"reason":"max_output_tokens","type":"incomplete"}}})", {}},
      {R"({"type":"response.done","response":{"status_details":{"type":"cancelled"}}})", {}},
      {R"({"type":"response.done","response":{"status":"Cancelled"}})", {}},
      {R"({"type":"response.done","response":{"status":7}})", {}},
      {R"({"type":"response.done","response":{"status":null}})", {}},
      {R"({"type":"response.done","response":"cancelled"})", {}},
      {R"({"type":"response.done","response":null})", {}},
      {R"({"type":"response.done","event_id":"event_4"})", {}},
      {R"({"type":"response.cancelled","response_id":"resp_5"})", {"barge_in"}},
      {R"({"type":"response.audio_transcript.delta","delta":"after"})", {"outbound_text \"after\" more"}},
  };
  testing::expect_script(script, 1, open_at);
}

// A close with a code other than 1000 is a failure before done, once: after the service's
// "error" message it is that same failure.
TEST(OpenAiRealtime, AFailureCloseIsAnErrorBeforeDone) {
  const std::string error_event =
      R"({"type":"error","event_id":"event_9","error":{"type":"invalid_request_error","code":"session_expired","message":"Your session hit the maximum duration of 30 minutes.","param":null,"event_id":null}})";
  // The close code becomes the code of the error, and an empty reason is replaced by a fixed text.
  // After an "error" message the close adds nothing, whether it is 1011 or 1000, so the caller
  // sees one failure and then done.
  const testing::CloseCase cases[] = {
      {{}, 1011, "internal error", {"error: backend rejected request (1011): internal error", "done"}},
      {{}, 4000, "", {"error: backend rejected request (4000): the service closed the session", "done"}},
      {{error_event},
       1011,
       "",
       {"error: backend rejected request (0): openai realtime: Your session hit the maximum duration of 30 minutes.",
        "done"}},
      {{error_event},
       1000,
       "",
       {"error: backend rejected request (0): openai realtime: Your session hit the maximum duration of 30 minutes.",
        "done"}},
      {{}, 1000, "", {"done"}},
      {{}, 0, "", {"done"}},
  };
  testing::expect_close_cases(cases, 1, open_at);
}

TEST(OpenAiRealtime, ASlowConsumerLosesNoEvent) {
  FakeWsServer server([&](WsPeer& peer) {
    (void)peer.read();
    // The server sends everything and closes without waiting for the client, so the events must be
    // kept until the consumer gets to them.
    for (int i = 0; i < 150; ++i) peer.send_text(R"({"type":"response.audio.delta","delta":"AA=="})");
    peer.close();
  });
  OpenAiRealtimeRunner runner(config_for(server));
  auto session = open(runner);
  auto events = session->events();
  std::this_thread::sleep_for(100ms);  // let the reader fill the queue and wait
  auto got = describe_next(*events, 151);
  // 150 audio events and done. The loop below compares the numbers #0 to #149 in turn, so a lost,
  // repeated or reordered event would show.
  ASSERT_EQ(got.size(), 151u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(got[i], "audio_out #" + std::to_string(i) + " [00]");
  EXPECT_EQ(got[150], "done");
  EXPECT_EQ(probe(*session->events()), "end");  // handed out once
  ASSERT_TRUE(run(session->close()));
}

TEST(OpenAiRealtime, DroppingTheSessionClosesTheConnection) {
  ConnectionFrames log;
  FakeWsServer server([&](WsPeer& peer) { log.read_to_end(peer, log.open()); });
  OpenAiRealtimeRunner runner(config_for(server));
  auto session = open(runner);
  ASSERT_TRUE(run(session->push_text("bye")));
  // The session is dropped without close(). Its end must still shut the connection down in the
  // orderly way, after the frames already pushed.
  session.reset();
  ASSERT_TRUE(server.wait_for_finished(1));
  auto frames = log.of(0);
  // The settings, the two frames of push_text, and the close. The last has code 1000, the same as
  // after an explicit close.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], kUpdate);
  EXPECT_EQ(frames[3], "<closed 1000>");
}

TEST(OpenAiRealtime, FailuresBeforeASessionExists) {
  FakeWsServer server([](WsPeer&) {});
  {
    auto config = config_for(server);
    ::unsetenv("KELVO_TEST_UNSET_OPENAI_KEY");
    config.api_key = stt_remote_core::ApiKeySource::env("KELVO_TEST_UNSET_OPENAI_KEY");
    // The key is looked up when a session is opened, not when the runner is made, and before
    // connecting: the error is Auth and the server has seen no connection.
    auto r = run(OpenAiRealtimeRunner(config).open_realtime({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SttErrorKind::Auth);
    EXPECT_EQ(server.connection_count(), 0u);
  }
  // Refuses the handshake itself with 401. Unlike the missing key above, this is reported as a
  // transport error of the connection attempt.
  FakeWsServer refusing([](WsPeer&) {}, {.tls = std::nullopt, .refuse_status = 401});
  auto r = run(OpenAiRealtimeRunner(config_for(refusing)).open_realtime({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("transport error: ws connect: ")) << r.error().display();
  // The key is part of the handshake, so the error text is checked not to repeat it.
  EXPECT_EQ(r.error().display().find("sk-test"), std::string::npos);
}

TEST(OpenAiRealtime, WorksOverTls) {
  auto cert = testing::TestCertificate::make();
  ConnectionFrames log;
  FakeWsServer server(
      [&](WsPeer& peer) {
        const auto conn = log.open();
        // Reads the settings first, so that the transcript is sent only after the client's opening
        // frame has arrived over TLS.
        log.read_one(peer, conn);
        peer.send_text(R"({"type":"response.audio_transcript.delta","delta":"secure"})");
        log.read_to_end(peer, conn);
      },
      {.tls = cert, .refuse_status = std::nullopt});
  auto config = config_for(server);
  // The authority goes into the configuration here, and the runner uses it for the connection it
  // opens.
  config.tls.ca_pem = cert.ca_pem;
  OpenAiRealtimeRunner runner(config);
  auto session = open(runner);
  auto events = session->events();
  EXPECT_EQ(describe_next(*events, 1), std::vector<std::string>{"outbound_text \"secure\" more"});
  ASSERT_TRUE(run(session->close()));
  // Here the client ends the session, and the events still finish with done before the stream
  // ends.
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{"done"});
  ASSERT_TRUE(server.wait_for_finished(1));
  EXPECT_EQ(log.of(0), (std::vector<std::string>{kUpdate, "<closed 1000>"}));
}

TEST(OpenAiRealtime, TheRunnerOffersOnlyRealtimeSessions) {
  const auto defaults = OpenAiRealtimeConfig::defaults();
  EXPECT_EQ(defaults.endpoint, "wss://api.openai.com/v1/realtime");
  EXPECT_EQ(defaults.model, "gpt-4o-realtime-preview");
  EXPECT_EQ(defaults.voice, "alloy");
  EXPECT_EQ(defaults.instructions, std::nullopt);
  EXPECT_EQ(defaults.modalities, (std::vector<std::string>{"audio", "text"}));
  EXPECT_EQ(defaults.api_key.kind(), stt_remote_core::ApiKeySource::Kind::Env);
  EXPECT_EQ(defaults.api_key.held(), "OPENAI_API_KEY");

  // Built on the real endpoint, which is harmless because no session is opened: the calls below
  // are refused with a fixed message.
  OpenAiRealtimeRunner runner(defaults);
  EXPECT_EQ(runner.backend_kind().name(), "openai_realtime");
  EXPECT_EQ(runner.transport_kind(), stt_core::TransportKind::Websocket);
  // As for the speech backend, the shared table itself is expected, so addresses are compared.
  EXPECT_EQ(&runner.capabilities(), &openai_realtime_capabilities());
  auto batch = run(runner.synthesize(text_request("hi", voice_library("alloy"))));
  EXPECT_EQ(batch.error().display(),
            "capability not supported by backend: openai realtime: use open_realtime() \u2014 this backend has no batch "
            "surface");
  // Text and voice are empty to show that the refusal does not depend on the request. Its message
  // differs from the batch one, so each call names the surface that is not offered.
  auto streamed = run(runner.synthesize_stream(text_request("", voice_library(""))));
  EXPECT_EQ(streamed.error().display(),
            "capability not supported by backend: openai realtime: use open_realtime() \u2014 this backend has no "
            "streaming-batch surface");
}

}  // namespace
}  // namespace kelvo::tts_runtime_openai_realtime
