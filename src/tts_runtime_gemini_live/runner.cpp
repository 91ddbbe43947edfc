/*
 * Opens a websocket conversation and presents it as a realtime session, while the batch and
 * streaming calls are refused at once. open_realtime connects first, with the key in the URL's
 * query, then builds the setup text and hands both to a new session. The session turns pushes into
 * JSON messages and leaves the socket to its WsSession; received frames pass through Reader, which
 * maps them to the events a caller takes from events().
 */
#include "tts_runtime_gemini_live/runner.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "stt_remote_core/secret.hpp"
#include "stt_remote_core/url.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_gemini_live/messages.hpp"
#include "tts_ws_session/ws_session.hpp"

namespace kelvo::tts_runtime_gemini_live {

namespace asio = boost::asio;
using stt_core::Bytes;
using stt_core::SttError;
using tts_core::RealtimeItem;
using tts_ws_session::WsSession;

namespace {

class Reader final : public tts_ws_session::MessageReader {
 public:
  void read(std::string_view text, std::vector<RealtimeItem>& out) override { map_server_message(text, seq_, out); }
  // The service sends its messages in binary frames as well (its setupComplete among them):
  // the JSON text is the same, so a frame that holds UTF-8 is read as if it had come as text.
  void read_binary(std::string_view data, std::vector<RealtimeItem>& out) override {
    if (text::is_valid_utf8(data)) map_server_message(data, seq_, out);
  }

 private:
  // Shared by text and binary frames, so audio numbers run on across both. Each session makes its
  // own Reader and so starts again at 0.
  std::uint64_t seq_ = 0;
};

class GeminiLiveSession final : public tts_core::RealtimeSession {
 public:
  // The setup text, which carries the model and voice, is handed to ws_ here because no method of
  // this class sends it later.
  GeminiLiveSession(const asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws, std::string setup)
      : ws_(ex, std::move(ws), std::make_unique<Reader>(),
            {"gemini live: stream closed", "gemini live recv: ",
             stt_core::made_before_fork("gemini live", "realtime session")},
            {std::move(setup)}) {}

  const tts_core::Capabilities& capabilities() const override { return tts_core::gemini_live_capabilities(); }

  // Not a coroutine: the message is built during the call itself, and the task returned is the one
  // from ws_.
  Task<SttResult<void>> push_text(std::string text) override { return ws_.send(text_message(text)); }

  Task<SttResult<void>> push_audio(Bytes audio) override {
    // An empty buffer counts as success and puts no message on the socket.
    if (audio.empty()) co_return SttResult<void>();
    co_return co_await ws_.send(audio_message(audio));
  }

  // Nothing is held back to commit: a text goes out as a finished turn and audio goes out as it is
  // pushed.
  Task<SttResult<void>> commit_input() override { co_return SttResult<void>(); }

  Task<SttResult<void>> interrupt() override { return ws_.send(interrupt_message()); }

  // Waits for ws_ to close and then reports success; no error from closing reaches the caller.
  Task<SttResult<void>> close() override {
    co_await ws_.close();
    co_return SttResult<void>();
  }

  tts_core::RealtimeStreamPtr events() override { return ws_.events(); }

 private:
  WsSession ws_;
};

}  // namespace

const tts_core::Capabilities& GeminiLiveRunner::capabilities() const { return tts_core::gemini_live_capabilities(); }

tts_core::TtsBackendKind GeminiLiveRunner::backend_kind() const {
  return tts_core::TtsBackendKind::of(tts_core::TtsBackendKind::Family::GeminiLive);
}

Task<SttResult<tts_core::AudioOutput>> GeminiLiveRunner::synthesize(tts_core::SynthesisRequest) const {
  co_return SttError::unsupported("gemini live: use open_realtime() \u2014 this backend has no batch surface");
}

Task<SttResult<tts_core::SynthesisStreamPtr>> GeminiLiveRunner::synthesize_stream(tts_core::SynthesisRequest) const {
  co_return SttError::unsupported("gemini live: use open_realtime() \u2014 this backend has no streaming-batch surface");
}

Task<SttResult<tts_core::RealtimeSessionPtr>> GeminiLiveRunner::open_realtime(tts_core::RealtimeOptions options) const {
  // Declared outside the block so that it outlives the key, query and URL, which are gone before
  // the session is built. The error is a placeholder: the block either replaces it or returns.
  stt_core::SttResult<stt_remote_core::WsConnectionPtr> connected = SttError::internal("not connected");
  {
    auto key = config_.api_key.resolve();
    if (!key) co_return key.error();
    std::vector<std::pair<std::string, std::string>> query{{"key", std::string(key->expose())}};
    // Each local copy of the key is wiped as soon as the next one exists: this one once the query
    // holds it, the query's once the URL does.
    key->wipe();
    std::string url = stt_remote_core::append_query(config_.ws_base, query);
    stt_remote_core::secure_zero(query[0].second.data(), query[0].second.size());
    // The connector's texts never repeat the URL, so its error can be returned as it is.
    stt_remote_core::WsHeaders no_headers;
    stt_remote_core::TlsTrust trust = config_.tls;
    auto connecting = stt_remote_core::remote_ws_connect(std::move(url), std::move(no_headers), std::move(trust));
    connected = co_await std::move(connecting);
  }
  if (!connected) co_return connected.error();

  // Refers to a string in options or in config_ without copying it, so options must not be moved
  // from before the setup text is built.
  const std::string& voice = options.voice_id ? *options.voice_id : config_.voice;
  // The caller's instructions replace the configured ones and are not joined to them; an empty
  // text counts as given and replaces them too.
  const std::optional<std::string>& instructions = options.instructions ? options.instructions : config_.instructions;
  std::string setup = setup_message(config_.model, voice, instructions, config_.response_modalities);
  // The session runs on the executor of the task that opened it, so that executor has to keep
  // running while the session is in use.
  auto ex = co_await asio::this_coro::executor;
  co_return tts_core::RealtimeSessionPtr(std::make_unique<GeminiLiveSession>(ex, std::move(*connected), std::move(setup)));
}

}  // namespace kelvo::tts_runtime_gemini_live
