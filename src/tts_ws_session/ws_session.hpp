#pragma once
// The WebSocket half of every remote realtime voice session (ElevenLabs conversational agents,
// Gemini Live, OpenAI realtime): who owns the socket and how the session talks to it.
//
// Two spawned tasks own the connection, on the runtime of the call that opened it:
// - the reader owns the receiving half. It reads every message; a text or binary message goes
//   to the service's MessageReader, whose items it publishes in order (binary messages are
//   ignored unless the service reads them); a close frame ends its loop, and so does a
//   receive error, after the error item "{recv_prefix}{library text}". It then publishes
//   Done, waits until the writer has ended, and ends, dropping the event sender: the event
//   stream ends after Done.
// - the service's close frame: 1000 or no code is a normal end. Any other code is a failure,
//   published before Done as Backend with the code as its status and the reason as its text
//   ("the service closed the session" when it gave none), unless the message right before the
//   close published a Backend error of the service: a service that says why and then closes
//   has failed once. Once our own closing handshake has begun, the close is its answer.
// - the writer (started by the reader) owns the sending half. It takes outbound items in
//   queue order: a text goes out as one text frame; Close, or a queue with no sender left,
//   starts the closing handshake and ends the writer (a receive error after that is the end of
//   the connection, not a failure); a failed send ends it at once. Once it
//   has ended, queuing fails: pushes report Transport "{closed}".
// The session reaches them only through two bounded queues of 64: outbound items (a full
// queue makes a push wait) and event items (a full queue makes the reader stop reading the
// socket until the consumer takes one). An item published after the consumer dropped its
// stream is discarded and the reader goes on as if it had been delivered.
//
// Pinned on purpose: pushes after close() are not refused (they are queued behind Close and
// never sent); after the service closes, the event stream delivers Done but ends only once the
// writer has ended too (close(), dropping the session, or a push whose send fails). Dropping
// the session detaches both tasks; neither is ever aborted.
//
// In a child of fork() both tasks are the parent's: pushes fail with Transport "{forked}", the
// event stream gives what was queued before the fork and then that error once, and close()
// does nothing.
//
// Secrets: the URL a session connected to (which may carry a key) is not kept here at all.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/fork.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/spawn.hpp"
#include "stt_remote_core/live_session.hpp"
#include "stt_remote_core/http_status.hpp"
#include "stt_remote_core/ws_connect.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_ws_session {

using stt_core::SttError;
using stt_core::SttResult;
using tts_core::RealtimeItem;

inline constexpr std::size_t kQueueCapacity = 64;

// One item of the outbound queue: a text frame, or the request to close.
struct Outbound {
  std::string text;
  bool close = false;
};
using OutboundSender = runtime::mpsc::Sender<Outbound>;

// A service's reading of its server's text messages. Runs on the reader task only, one
// message at a time, so it may keep state (an audio sequence counter).
class MessageReader {
 public:
  virtual ~MessageReader();
  // Appends what `text` publishes, in order (nothing for a message of no interest).
  virtual void read(std::string_view text, std::vector<RealtimeItem>& out) = 0;
  // The same for a binary message: by default nothing.
  virtual void read_binary(std::string_view data, std::vector<RealtimeItem>& out);
};

// The failure a close frame of the service reports, or nothing for a normal end (1000, or no
// code at all).
std::optional<SttError> close_failure(std::uint16_t code, std::string_view reason);

struct SessionTexts {
  // Transport text of a push once the writer has ended ("gemini live: stream closed").
  std::string closed;
  // Put before the WebSocket library's text of a receive error ("gemini live recv: ").
  std::string recv_prefix;
  // Transport text of a push or a read in a forked child (stt_core::made_before_fork).
  std::string forked;
};

class WsSession {
 public:
  // Creates both queues, queues `first` (each message in order; the queue is new, so this
  // never waits) and spawns the reader on `ex`. Everything pushed later goes after `first`.
  WsSession(const boost::asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws,
            std::unique_ptr<MessageReader> reader, SessionTexts texts, std::vector<std::string> first = {});
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Queues one text message, waiting for room; Transport "{closed}" once the writer has ended.
  Task<SttResult<void>> send(std::string text) const;
  // The first call queues Close (waiting for room; a closed queue is ignored); later calls do
  // nothing. Never fails.
  Task<void> close();
  // The event stream, handed out once; later calls give a stream that has already ended.
  tts_core::RealtimeStreamPtr events();
  // Another sender of the outbound queue (a task that queues something on its own).
  OutboundSender sender() const { return outbound_; }

 private:
  WsSession(const boost::asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws,
            std::unique_ptr<MessageReader> reader, SessionTexts texts, std::vector<std::string> first,
            std::pair<OutboundSender, runtime::mpsc::Receiver<Outbound>> outbound);

  struct Slot {
    std::mutex m;
    std::optional<runtime::mpsc::Receiver<RealtimeItem>> rx;
  };

  mutable OutboundSender outbound_;
  std::shared_ptr<Slot> slot_;
  runtime::JoinHandle<void> reader_;  // never awaited, never aborted
  std::atomic<bool> closed_{false};
  std::string closed_text_;
  std::string forked_text_;
  runtime::ForkStamp made_;
};

// ---- Implementation (header-only, so that a backend links nothing more for it) ---------------

inline MessageReader::~MessageReader() = default;

inline void MessageReader::read_binary(std::string_view, std::vector<RealtimeItem>&) {}

inline std::optional<SttError> close_failure(std::uint16_t code, std::string_view reason) {
  if (code == 0 || code == 1000) return std::nullopt;
  return stt_remote_core::backend_close_failure(code, reason);
}

namespace detail {

namespace asio = boost::asio;
using runtime::mpsc::Receiver;
using runtime::mpsc::Sender;
using stt_remote_core::WsConnectionPtr;
using stt_remote_core::WsMessage;

inline Task<void> writer_task(WsConnectionPtr ws, Receiver<Outbound> outbound, std::shared_ptr<std::atomic<bool>> closing) {
  for (;;) {
    auto item = co_await outbound.recv();
    if (!item || item->close) {
      closing->store(true);
      // The outcome of the closing handshake changes nothing for anyone.
      (void)co_await ws->close();
      co_return;
    }
    auto sent = co_await ws->send_text(std::move(item->text));
    if (!sent) co_return;  // no closing handshake after a failed send
  }
}

// Waits for room; a consumer that has gone just means the item is dropped. The reader goes on
// to wait for the socket right after, so a consumer waiting for the item runs next on this
// thread rather than on another worker woken for it.
inline Task<void> publish(Sender<RealtimeItem>& events, RealtimeItem item) {
  (void)co_await events.send_waking_here(std::move(item));
}

// Resumes the reader on this thread after what its step deferred, which holds the consumer
// that publish woke: the event reaches its consumer before the reader starts the next
// receive, rather than after it. The resumption is deferred to the event loop beneath the
// reader's strand, as a continuation queued behind the consumer's, and enters the strand from
// there: deferred to the strand itself, it would be posted as soon as the reader's step ends,
// ahead of the consumer.
inline Task<void> let_consumer_run() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto resume) {
        auto ex = asio::get_associated_executor(resume);
        auto loop = runtime::detail::base_executor(ex);
        asio::defer(loop, [ex, resume = std::move(resume)]() mutable { asio::dispatch(ex, std::move(resume)); });
      },
      asio::use_awaitable);
}

inline Task<void> reader_task(WsConnectionPtr ws, std::unique_ptr<MessageReader> reader, Sender<RealtimeItem> events,
                       Receiver<Outbound> outbound, SessionTexts texts) {
  auto ex = co_await asio::this_coro::executor;
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto writer = runtime::spawn(ex, writer_task(ws, std::move(outbound), closing));
  std::vector<RealtimeItem> items;
  bool service_failed = false;  // the last message published a Backend error
  for (;;) {
    auto got = co_await ws->receive();
    if (!got) {
      // Once our own closing handshake has begun, the connection going away is its end, not a
      // failure (a TLS teardown can fail the pending read instead of delivering the peer's
      // close frame).
      if (closing->load()) break;
      RealtimeItem failure = SttError::transport(texts.recv_prefix + got.error().message);
      co_await publish(events, std::move(failure));
      break;
    }
    if (got->kind == WsMessage::Kind::Close) {
      if (closing->load() || service_failed) break;
      if (auto failure = close_failure(got->close_code, got->data)) {
        RealtimeItem item(std::move(*failure));
        co_await publish(events, std::move(item));
      }
      break;
    }
    items.clear();
    if (got->kind == WsMessage::Kind::Text) {
      reader->read(got->data, items);
    } else {
      reader->read_binary(got->data, items);
    }
    service_failed = std::any_of(items.begin(), items.end(), [](const RealtimeItem& item) {
      return !item && item.error().kind() == stt_core::SttErrorKind::Backend;
    });
    for (auto& item : items) co_await publish(events, std::move(item));
    if (!items.empty()) co_await let_consumer_run();
  }
  RealtimeItem done = tts_core::RealtimeEvent(tts_core::realtime_events::Done{});
  co_await publish(events, std::move(done));
  (void)co_await writer.join();
}

}  // namespace detail

inline WsSession::WsSession(const boost::asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws, std::unique_ptr<MessageReader> reader,
                     SessionTexts texts, std::vector<std::string> first)
    : WsSession(ex, std::move(ws), std::move(reader), std::move(texts), std::move(first),
                runtime::mpsc::channel<Outbound>(kQueueCapacity)) {}

inline WsSession::WsSession(const boost::asio::any_io_executor& ex, stt_remote_core::WsConnectionPtr ws, std::unique_ptr<MessageReader> reader,
                     SessionTexts texts, std::vector<std::string> first,
                     std::pair<OutboundSender, runtime::mpsc::Receiver<Outbound>> outbound)
    : outbound_(std::move(outbound.first)), slot_(std::make_shared<Slot>()), closed_text_(texts.closed),
      forked_text_(std::move(texts.forked)) {  // the reader task needs no fork text
  for (auto& text : first) (void)outbound_.try_send(Outbound{std::move(text), false});
  auto [events_tx, events_rx] = runtime::mpsc::channel<RealtimeItem>(kQueueCapacity);
  slot_->rx.emplace(std::move(events_rx));
  reader_ = runtime::spawn(ex, detail::reader_task(std::move(ws), std::move(reader), std::move(events_tx),
                                           std::move(outbound.second), std::move(texts)));
}

inline WsSession::~WsSession() = default;

inline Task<SttResult<void>> WsSession::send(std::string text) const {
  if (made_.forked_away()) co_return SttError::transport(forked_text_);
  Outbound item{std::move(text), false};
  // The push ends right after: the writer it wakes sends on this thread once it has, rather
  // than on another worker woken for it.
  auto sent = co_await outbound_.send_waking_here(std::move(item));
  if (!sent) co_return SttError::transport(closed_text_);
  co_return SttResult<void>();
}

inline Task<void> WsSession::close() {
  if (made_.forked_away()) co_return;  // the writer is the parent's, and a full queue would never drain
  if (closed_.exchange(true)) co_return;
  Outbound item{{}, true};
  (void)co_await outbound_.send(std::move(item));
}

inline tts_core::RealtimeStreamPtr WsSession::events() {
  std::optional<runtime::mpsc::Receiver<RealtimeItem>> rx;
  {
    std::lock_guard lock(slot_->m);
    rx.swap(slot_->rx);
  }
  if (!rx) return tts_core::ended_stream<RealtimeItem>();
  return tts_core::stream_fed_here(std::move(*rx), made_, RealtimeItem(SttError::transport(forked_text_)));
}

}  // namespace kelvo::tts_ws_session
