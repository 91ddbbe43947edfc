/*
 * Opens realtime sessions to the OpenAI service and turns session calls into JSON messages over
 * one WebSocket. open_realtime resolves the key, connects, builds the session and waits for a
 * short task to queue the settings. From then on pushes, commits and interrupts go out through one
 * WsSession, which hands incoming text to the Reader it owns. The two batch operations refuse at
 * once without touching the network.
 */
#include "tts_runtime_openai_realtime/runner.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/spawn.hpp"
#include "stt_remote_core/secret.hpp"
#include "stt_remote_core/url.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_openai_realtime/messages.hpp"
#include "tts_ws_session/ws_session.hpp"

namespace kelvo::tts_runtime_openai_realtime {

namespace asio = boost::asio;
using stt_core::Bytes;
using stt_core::SttError;
using tts_core::RealtimeItem;
using tts_ws_session::Outbound;
using tts_ws_session::OutboundSender;
using tts_ws_session::WsSession;

namespace {

constexpr std::string_view kClosed = "openai realtime: stream closed";

// Holds the chunk counter between messages. Each session makes its own Reader, so audio numbering
// runs on through successive responses of a session and starts afresh only with a new one.
class Reader final : public tts_ws_session::MessageReader {
 public:
  void read(std::string_view text, std::vector<RealtimeItem>& out) override { map_server_message(text, seq_, out); }

 private:
  std::uint64_t seq_ = 0;
};

class OpenAiRealtimeSession final : public tts_core::RealtimeSession {
 public:
  OpenAiRealtimeSession(const asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws)
      : ws_(ex, std::move(ws), std::make_unique<Reader>(),
            {std::string(kClosed), "openai realtime recv: ",
             stt_core::made_before_fork("openai realtime", "realtime session")}) {}

  const tts_core::Capabilities& capabilities() const override { return tts_core::openai_realtime_capabilities(); }

  // Not a coroutine itself: the messages are built before the task is returned, and send_all takes
  // them by value, so nothing refers back to text once this returns.
  Task<SttResult<void>> push_text(std::string text) override { return send_all(push_text_messages(text)); }

  Task<SttResult<void>> push_audio(Bytes audio) override {
    // Empty audio counts as success and sends no append message.
    if (audio.empty()) co_return SttResult<void>();
    co_return co_await ws_.send(append_audio_message(audio));
  }

  Task<SttResult<void>> commit_input() override { return send_all(commit_messages()); }

  // Only asks the service to cancel. The barge_in item appears later, when the Reader maps the
  // service's own cancellation message.
  Task<SttResult<void>> interrupt() override { return ws_.send(cancel_message()); }

  Task<SttResult<void>> close() override {
    co_await ws_.close();
    co_return SttResult<void>();
  }

  tts_core::RealtimeStreamPtr events() override { return ws_.events(); }

  OutboundSender sender() const { return ws_.sender(); }

 private:
  // Each message after the previous one was accepted; the first refusal ends the operation.
  Task<SttResult<void>> send_all(std::vector<std::string> messages) {
    for (auto& m : messages) {
      // Messages accepted before a refusal are not taken back: if response.create is refused, the
      // text item ahead of it stays accepted.
      auto r = co_await ws_.send(std::move(m));
      if (!r) co_return r;
    }
    co_return SttResult<void>();
  }

  WsSession ws_;
};

// Queues the settings and ends, releasing its sender.
Task<void> send_session_update_task(OutboundSender tx, std::string message) {
  Outbound item{std::move(message), false};
  (void)co_await tx.send(std::move(item));
}

}  // namespace

const tts_core::Capabilities& OpenAiRealtimeRunner::capabilities() const {
  return tts_core::openai_realtime_capabilities();
}

tts_core::TtsBackendKind OpenAiRealtimeRunner::backend_kind() const {
  return tts_core::TtsBackendKind::of(tts_core::TtsBackendKind::Family::OpenAiRealtime);
}

Task<SttResult<tts_core::AudioOutput>> OpenAiRealtimeRunner::synthesize(tts_core::SynthesisRequest) const {
  co_return SttError::unsupported("openai realtime: use open_realtime() \u2014 this backend has no batch surface");
}

Task<SttResult<tts_core::SynthesisStreamPtr>> OpenAiRealtimeRunner::synthesize_stream(tts_core::SynthesisRequest) const {
  co_return SttError::unsupported(
      "openai realtime: use open_realtime() \u2014 this backend has no streaming-batch surface");
}

Task<SttResult<tts_core::RealtimeSessionPtr>> OpenAiRealtimeRunner::open_realtime(tts_core::RealtimeOptions options) const {
  std::string url = stt_remote_core::append_query(config_.endpoint, {{"model", config_.model}});
  // Declared outside the block so that it outlives the key material. The starting error is a
  // filler that is never returned, because the block either leaves the function or overwrites it.
  stt_core::SttResult<stt_remote_core::WsConnectionPtr> connected = SttError::internal("not connected");
  {
    // The block ends the life of the key, the bearer text and the headers before the session is
    // built.
    auto key = config_.api_key.resolve();
    if (!key) co_return key.error();
    std::string bearer = "Bearer ";
    bearer += key->expose();
    key->wipe();
    stt_remote_core::WsHeaders headers{{"Authorization", bearer}, {"OpenAI-Beta", "realtime=v1"}};
    // Must come after the headers are built from bearer; wiped any sooner, the Authorization
    // header would carry zero bytes.
    stt_remote_core::secure_zero(bearer.data(), bearer.size());
    // A copy, since the configuration must stay whole for the next session opened from this
    // runner.
    stt_remote_core::TlsTrust trust = config_.tls;
    auto connecting = stt_remote_core::remote_ws_connect(std::move(url), std::move(headers), std::move(trust));
    connected = co_await std::move(connecting);
  }
  if (!connected) co_return connected.error();

  // Only presence is tested, so a voice given in the options wins over the configured one even
  // when it is the empty text. The instructions follow the same rule.
  const std::string voice = options.voice_id ? *options.voice_id : config_.voice;
  const std::string instructions =
      options.instructions ? *options.instructions : config_.instructions.value_or(std::string());
  std::string settings = session_update_message(voice, instructions, config_.modalities);

  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_unique<OpenAiRealtimeSession>(ex, std::move(*connected));
  // The task gets its own sender and the moved message, so it refers to nothing in this frame.
  auto settings_task = runtime::spawn(ex, send_session_update_task(session->sender(), std::move(settings)));
  // The queue is new, so this is immediate; waiting for it keeps every push behind the settings.
  (void)co_await settings_task.join();
  co_return tts_core::RealtimeSessionPtr(std::move(session));
}

}  // namespace kelvo::tts_runtime_openai_realtime
