/*
 * Opens a conversational session over a WebSocket and translates its traffic. open_convai_session
 * finds the agent id, puts it in the URL, connects with the API key as a header and hands the
 * connection to a ConvaiSession. From then on outgoing audio is wrapped as JSON and sent through
 * ws_, while incoming text goes through Reader, which turns each message into zero or one item for
 * the event stream.
 */
#include "tts_runtime_elevenlabs/convai_session.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/base64.hpp"
#include "stt_remote_core/secret.hpp"
#include "stt_remote_core/url.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_elevenlabs/convai_messages.hpp"
#include "tts_ws_session/ws_session.hpp"

namespace kelvo::tts_runtime_elevenlabs {

namespace asio = boost::asio;
namespace rt = tts_core::realtime_events;
using stt_core::Bytes;
using stt_core::SttError;
using stt_core::SttResult;
using tts_core::RealtimeEvent;
using tts_core::RealtimeItem;

namespace {

// Merges several lambdas into one callable by inheriting their call operators, so std::visit picks
// the handler by the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Keeps the chunk counter between messages, so one Reader must serve exactly one connection.
class Reader final : public tts_ws_session::MessageReader {
 public:
  void read(std::string_view text, std::vector<RealtimeItem>& out) override {
    auto parsed = parse_convai_message(text);
    if (!parsed) {
      // A message that does not parse becomes an error item in the stream; the reader itself stays
      // usable for the next one.
      out.emplace_back(SttError::transport("convai parse: " + parsed.error()));
      return;
    }
    // Exact parameter types win over the generic lambda at the end, which swallows InitMeta, Ping
    // and Other without an event. It would also silently swallow a newly added alternative.
    std::visit(Overload{
                   [&](convai::Audio& m) {
                     tts_core::AudioChunk chunk;
                     chunk.seq = seq_++;
                     // Audio that does not decode still produces an event: the chunk keeps its
                     // default bytes and uses up its sequence number.
                     if (auto bytes = base64::decode_lenient(m.audio_event.audio_base_64)) {
                       chunk.bytes = Bytes::adopt(std::move(*bytes));
                     }
                     out.emplace_back(RealtimeEvent(rt::AudioOut{std::move(chunk)}));
                   },
                   [&](convai::UserTranscript& m) {
                     out.emplace_back(
                         RealtimeEvent(rt::InboundTranscript{std::move(m.user_transcription_event.user_transcript), true}));
                   },
                   [&](convai::AgentResponse& m) {
                     // The text is optional, and without it no event is emitted; when present it
                     // is reported as final.
                     if (auto& text = m.agent_response_event.agent_response) {
                       out.emplace_back(RealtimeEvent(rt::OutboundText{std::move(*text), true}));
                     }
                   },
                   [&](convai::AgentCorrection& m) {
                     auto& event = m.agent_response_correction_event;
                     // corrected_response wins when both names are present. The correction goes
                     // out as an ordinary final OutboundText, so a consumer sees it as further
                     // reply text, not as a replacement.
                     auto& text = event.corrected_response ? event.corrected_response : event.corrected_agent_response;
                     if (text) out.emplace_back(RealtimeEvent(rt::OutboundText{std::move(*text), true}));
                   },
                   [&](convai::Interruption&) { out.emplace_back(RealtimeEvent(rt::BargeIn{})); },
                   [](auto&) {},
               },
               *parsed);
  }

 private:
  std::uint64_t seq_ = 0;
};

class ConvaiSession final : public tts_core::RealtimeSession {
 public:
  ConvaiSession(const asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws)
      : ws_(ex, std::move(ws), std::make_unique<Reader>(),
            {"convai: stream closed", "convai recv: ", stt_core::made_before_fork("convai", "realtime session")}) {}

  const tts_core::Capabilities& capabilities() const override { return tts_core::elevenlabs_capabilities(); }

  Task<SttResult<void>> push_text(std::string) override {
    co_return SttError::unsupported("convai expects audio input; use push_audio (or convai's user_message API)");
  }

  Task<SttResult<void>> push_audio(Bytes audio) override {
    // Empty audio succeeds without sending anything or touching the connection.
    if (audio.empty()) co_return SttResult<void>();
    co_return co_await ws_.send(convai_audio_message(audio));
  }

  // Both succeed at once and send nothing. A BargeIn event comes from the server's own
  // interruption message, not from a call to interrupt().
  Task<SttResult<void>> commit_input() override { co_return SttResult<void>(); }
  Task<SttResult<void>> interrupt() override { co_return SttResult<void>(); }

  Task<SttResult<void>> close() override {
    co_await ws_.close();
    co_return SttResult<void>();
  }

  tts_core::RealtimeStreamPtr events() override { return ws_.events(); }

 private:
  tts_ws_session::WsSession ws_;
};

}  // namespace

Task<SttResult<tts_core::RealtimeSessionPtr>> open_convai_session(ElevenLabsConfig config,
                                                                   tts_core::RealtimeOptions options,
                                                                   stt_remote_core::TlsTrust trust) {
  std::string agent_id;
  // The configured id takes precedence over the one in extra. There it must be a string:
  // {"agent_id": 7} ends in the error below. The other options are not read.
  if (config.agent_id) {
    agent_id = *config.agent_id;
  } else if (options.extra && options.extra->is_object() && options.extra->contains("agent_id") &&
             (*options.extra)["agent_id"].is_string()) {
    agent_id = (*options.extra)["agent_id"].get<std::string>();
  } else {
    co_return SttError::internal(
        "Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass extra={\"agent_id\": ...})");
  }
  std::string url = stt_remote_core::append_query(config.convai_base, {{"agent_id", agent_id}});

  // A placeholder, needed because the result is assigned inside the block and checked after it;
  // each path that reaches the check has replaced it.
  SttResult<stt_remote_core::WsConnectionPtr> connected = SttError::internal("not connected");
  {
    auto key = resolve_elevenlabs_key(config);
    if (!key) co_return key.error();
    stt_remote_core::WsHeaders headers{{"xi-api-key", *key}};
    // The headers must take the key before it is zeroed, and zeroing comes before the co_await so
    // that this copy does not linger while the connection is being made.
    stt_remote_core::secure_zero(key->data(), key->size());
    auto connecting = stt_remote_core::remote_ws_connect(std::move(url), std::move(headers), std::move(trust));
    connected = co_await std::move(connecting);
  }
  if (!connected) co_return connected.error();
  // The session runs on the executor of the coroutine that opened it.
  auto ex = co_await asio::this_coro::executor;
  co_return tts_core::RealtimeSessionPtr(std::make_unique<ConvaiSession>(ex, std::move(*connected)));
}

}  // namespace kelvo::tts_runtime_elevenlabs
