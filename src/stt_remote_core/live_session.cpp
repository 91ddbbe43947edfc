#include "stt_remote_core/live_session.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "runtime/spawn.hpp"
#include "stt_remote_core/http_status.hpp"

namespace kelvo::stt_remote_core {

using stt_core::Bytes;
using stt_core::StreamItem;
using stt_core::SttError;
using stt_core::SttResult;

namespace {

using AudioSender = runtime::mpsc::Sender<Bytes>;
using AudioReceiver = runtime::mpsc::Receiver<Bytes>;

// A closing handshake started by us would discard what the service sends after our close
// frame, and after the end-of-audio message that is its last results. So the writer leaves
// the close to the service for a while and sends its own only if the service keeps the
// connection open longer than this. The same bound holds for the service's answer to our
// close frame.
constexpr std::chrono::seconds kServiceCloseGrace(10);

// Ends the connection with a closing handshake (a service that sees the socket drop without
// one logs an abnormal end).
Task<void> close_connection(const WsConnectionPtr& conn) {
  (void)co_await runtime::timeout(kServiceCloseGrace, conn->close());
}

// The reader tells the writer how it left: true once the connection is over (the service
// closed it, or it failed), false while it is still open (the service said the stream is
// over without closing).
using ReaderDone = std::shared_ptr<runtime::oneshot::Receiver<bool>>;

Task<void> writer_task(WsConnectionPtr conn, AudioReceiver audio, std::string end_of_audio, ReaderDone reader_done) {
  for (;;) {
    auto chunk = co_await audio.recv();
    if (!chunk) {
      // Every sender is gone (close, or the session dropped): close our half.
      co_await close_connection(conn);
      co_return;
    }
    if (chunk->empty()) {
      // The end marker: what was queued behind it is never sent.
      (void)co_await conn->send_text(end_of_audio);
      auto ended = co_await runtime::timeout(kServiceCloseGrace, reader_done->recv());
      const bool connection_over = ended && *ended && **ended;
      if (!connection_over) co_await close_connection(conn);
      co_return;
    }
    auto sent = co_await conn->send_binary(std::move(*chunk));
    if (!sent) co_return;
  }
}

// False when the caller has dropped the event stream.
Task<bool> publish(stt_core::ItemSender& events, StreamItem item) {
  auto r = co_await events.send(std::move(item));
  co_return static_cast<bool>(r);
}

// Neither 1000 nor "no code": the service ended the session because something failed.
bool abnormal_close(std::uint16_t code) { return code != 0 && code != 1000; }

Task<void> reader_task(WsConnectionPtr conn, AudioReceiver audio, stt_core::ItemSender events, LiveSessionSpec spec) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [done_tx, done_rx] = runtime::oneshot::channel<bool>();
  auto writer = runtime::spawn(ex, writer_task(conn, std::move(audio), spec.end_of_audio,
                                               std::make_shared<runtime::oneshot::Receiver<bool>>(std::move(done_rx))));
  bool connection_over = true;
  bool failure_reported = false;  // the close after a failure message is that same failure
  for (;;) {
    auto message = co_await conn->receive();
    if (!message) {
      StreamItem failure(boost::system::in_place_error, SttError::transport("ws recv: " + message.error().message));
      (void)co_await publish(events, std::move(failure));
      break;
    }
    if (message->kind == WsMessage::Kind::Close) {
      if (abnormal_close(message->close_code) && !failure_reported) {
        SttError failure = spec.close_failure ? spec.close_failure(message->close_code, message->data)
                                              : backend_close_failure(message->close_code, message->data);
        StreamItem item(boost::system::in_place_error, std::move(failure));
        (void)co_await publish(events, std::move(item));
      }
      break;
    }
    if (message->kind != WsMessage::Kind::Text) continue;
    auto read = spec.read(message->data);
    if (!read) {
      StreamItem failure(boost::system::in_place_error, SttError::transport("ws parse: " + read.error().to_string()));
      (void)co_await publish(events, std::move(failure));
      continue;
    }
    for (auto& event : read->events) {
      StreamItem item(std::move(event));
      if (!co_await publish(events, std::move(item))) break;
    }
    if (read->failure) {
      failure_reported = true;
      StreamItem item(boost::system::in_place_error, std::move(*read->failure));
      (void)co_await publish(events, std::move(item));
    }
    if (read->end_of_stream) {
      connection_over = false;
      break;
    }
  }
  // The reader outlives the writer; the stream ends once both have ended.
  (void)done_tx.send(connection_over);
  (void)co_await writer.join();
}

class WsLiveSession final : public stt_core::StreamingSession {
 public:
  WsLiveSession(const stt_core::Capabilities* caps, std::string service, AudioSender audio, stt_core::ItemReceiver events,
                runtime::JoinHandle<void> task)
      : caps_(caps), service_(std::move(service)), audio_(std::move(audio)), task_(std::move(task)) {
    events_.emplace(std::move(events));
  }

  const stt_core::Capabilities& capabilities() const override { return *caps_; }

  Task<SttResult<void>> push_audio(Bytes chunk) override {
    if (made_.forked_away()) co_return SttError::transport(forked_text());
    if (chunk.empty()) co_return SttResult<void>();
    auto r = co_await audio_.send(std::move(chunk));
    if (!r) {
      if (r.error() != runtime::runtime_errc::closed) throw boost::system::system_error(r.error());
      co_return SttError::transport(service_ + ": stream closed");
    }
    co_return SttResult<void>();
  }

  Task<SttResult<void>> finish() override {
    if (finished_) co_return SttResult<void>();
    finished_ = true;
    // In a forked child the writer is the parent's: nothing to end here, and nothing may wait.
    if (made_.forked_away()) co_return SttResult<void>();
    auto r = co_await audio_.send(Bytes());
    if (!r && r.error() != runtime::runtime_errc::closed) throw boost::system::system_error(r.error());
    co_return SttResult<void>();
  }

  Task<SttResult<void>> close() override {
    finished_ = true;
    if (made_.forked_away()) co_return SttResult<void>();  // the channel's tasks are the parent's
    // A sender whose queue nobody reads takes the real one's place; dropping the real one
    // ends the audio channel.
    auto fresh = runtime::mpsc::channel<Bytes>(1);
    audio_ = std::move(fresh.first);
    co_return SttResult<void>();
  }

  stt_core::EventStreamPtr events() override {
    std::optional<stt_core::ItemReceiver> rx;
    {
      std::lock_guard lock(m_);
      rx.swap(events_);
    }
    if (!rx) return stt_core::ended_stream();
    return stt_core::stream_fed_here(std::make_shared<stt_core::ItemReceiver>(std::move(*rx)), made_,
                                     SttError::transport(forked_text()));
  }

 private:
  std::string forked_text() const { return stt_core::made_before_fork(service_, "live session"); }

  const stt_core::Capabilities* caps_;
  std::string service_;
  AudioSender audio_;
  std::mutex m_;
  std::optional<stt_core::ItemReceiver> events_;
  runtime::JoinHandle<void> task_;  // held, never awaited or aborted
  bool finished_ = false;
  runtime::ForkStamp made_;  // in a forked child, pushes and reads refuse: both tasks are the parent's
};

}  // namespace

stt_core::SttError backend_close_failure(std::uint16_t code, std::string_view reason) {
  if (reason.empty()) return SttError::backend(code, "the service closed the session");
  return SttError::backend(code, lossy_utf8(reason));
}

stt_core::StreamingSessionPtr start_live_session(const boost::asio::any_io_executor& executor, WsConnectionPtr connection,
                                                 LiveSessionSpec spec) {
  auto [audio_tx, audio_rx] = runtime::mpsc::channel<Bytes>(kLiveChannelCapacity);
  auto [events_tx, events_rx] = runtime::mpsc::channel<StreamItem>(kLiveChannelCapacity);
  const stt_core::Capabilities* caps = spec.capabilities;
  std::string service = spec.service;
  auto task = runtime::spawn(executor, reader_task(std::move(connection), std::move(audio_rx), std::move(events_tx), std::move(spec)));
  return std::make_unique<WsLiveSession>(caps, std::move(service), std::move(audio_tx), std::move(events_rx), std::move(task));
}

}  // namespace kelvo::stt_remote_core
