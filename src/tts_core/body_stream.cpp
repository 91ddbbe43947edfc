/*
 * Turns a piecewise audio source, usually an HTTP response body, into a stream of numbered chunks.
 * A detached task reads the pieces and sends them through a bounded queue, and BodyStream holds
 * the receiving end until events or close takes it. Failures before streaming starts are returned
 * directly by post_for_stream; a failure while reading arrives as an item in the queue.
 */
#include "tts_core/body_stream.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "runtime/spawn.hpp"
#include "tts_core/http_call.hpp"

namespace kelvo::tts_core {

namespace {

using Sender = runtime::mpsc::Sender<ChunkItem>;
using Receiver = runtime::mpsc::Receiver<ChunkItem>;

// A full queue makes the send wait; a queue nobody reads any more discards the item.
Task<void> publish(Sender& tx, ChunkItem item) {
  auto sending = tx.send(std::move(item));
  (void)co_await std::move(sending);
}

// Takes its arguments by value because it runs detached: the coroutine frame must own the source,
// the sender and the prefix after the starter has returned.
Task<void> read_body(PieceSource next_piece, Sender tx, std::string prefix) {
  // Holds one chunk back, since only the next read shows whether it was the last. With pieces A
  // and B, A is sent as seq 0 once B arrives, and B is sent as seq 1 with is_final set when the
  // source ends.
  std::optional<AudioChunk> pending;
  std::uint64_t seq = 0;
  for (;;) {
    auto reading = next_piece();
    auto piece = co_await std::move(reading);
    if (!piece) {
      // The held chunk is discarded, so the error is the last item and no chunk of a failed read
      // is marked final.
      pending.reset();
      auto failing = publish(tx, ChunkItem(stt_core::SttError::transport(prefix + ": " + piece.error().message)));
      co_await std::move(failing);
      co_return;
    }
    // An absent piece means the end, whereas an empty one is skipped and uses no sequence number.
    if (!*piece) break;
    if ((*piece)->empty()) continue;
    if (pending) {
      auto sending = publish(tx, ChunkItem(std::move(*pending)));
      co_await std::move(sending);
    }
    pending.emplace(AudioChunk{seq++, false, Bytes::adopt(std::move(**piece)), {}});
  }
  // A source without audio still yields one chunk, empty, with seq 0 and is_final set, so a normal
  // end is always marked.
  AudioChunk last = pending ? std::move(*pending) : AudioChunk{seq, false, Bytes(), {}};
  last.is_final = true;
  auto finishing = publish(tx, ChunkItem(std::move(last)));
  co_await std::move(finishing);
}

class BodyStream final : public SynthesisStream {
 public:
  // Only the address of caps is kept, so the capabilities must outlive the stream.
  BodyStream(Receiver rx, const Capabilities& caps, AudioFormat format)
      : rx_(std::move(rx)), caps_(&caps), format_(format) {}

  const Capabilities& capabilities() const override { return *caps_; }
  const AudioFormat& format() const override { return format_; }

  // The receiver can be handed out once. A second call, or a call after close, gets a stream that
  // has already ended.
  ChunkStreamPtr events() override {
    std::optional<Receiver> rx = take();
    if (!rx) return ended_stream<ChunkItem>();
    return stream_over(std::move(*rx));
  }

  Task<SttResult<void>> close() override {
    // Dropping the receiver discards what is still queued. If events has already taken it, nothing
    // is left to drop and that stream carries on.
    std::optional<Receiver> dropped = take();
    co_return SttResult<void>();
  }

 private:
  std::optional<Receiver> take() {
    // The lock keeps events and close from both taking the receiver. The exchange matters too:
    // moving from the optional alone would leave it engaged.
    std::lock_guard lock(m_);
    return std::exchange(rx_, std::nullopt);
  }

  std::mutex m_;
  std::optional<Receiver> rx_;
  const Capabilities* caps_;
  AudioFormat format_;
};

}  // namespace

Task<SynthesisStreamPtr> start_piece_stream(PieceSource next_piece, std::string error_prefix, const Capabilities& caps,
                                            AudioFormat format) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::mpsc::channel<ChunkItem>(kChunkQueueCapacity);
  // Detached: the task outlives the stream and is never aborted.
  (void)runtime::spawn(ex, read_body(std::move(next_piece), std::move(tx), std::move(error_prefix)));
  co_return SynthesisStreamPtr(std::make_unique<BodyStream>(std::move(rx), caps, format));
}

Task<SynthesisStreamPtr> start_body_stream(stt_remote_core::HttpResponse response, std::string error_prefix,
                                           const Capabilities& caps, AudioFormat format) {
  // Shared with the lambda so that the response lives as long as the source does, which is until
  // the detached reader has finished.
  auto body = std::make_shared<stt_remote_core::HttpResponse>(std::move(response));
  PieceSource source = [body]() { return body->next_chunk(); };
  auto starting = start_piece_stream(std::move(source), std::move(error_prefix), caps, format);
  co_return co_await std::move(starting);
}

Task<stt_core::SttResult<SynthesisStreamPtr>> post_for_stream(stt_remote_core::HttpClient client,
                                                             stt_remote_core::HttpRequest request, std::string send_prefix,
                                                             std::string error_prefix, const Capabilities& caps,
                                                             AudioFormat format) {
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  // send_prefix marks a request that got no response; error_prefix is used for failures while
  // reading the body.
  if (!sent) co_return stt_core::SttError::transport(send_prefix + ": " + sent.error().message);
  stt_remote_core::HttpResponse response = std::move(*sent);
  // Checked before any reader starts, so an error response's body is never streamed as audio.
  if (!response.is_success()) {
    auto failing = status_failure(response);
    co_return co_await std::move(failing);
  }
  auto starting = start_body_stream(std::move(response), std::move(error_prefix), caps, format);
  co_return co_await std::move(starting);
}

}  // namespace kelvo::tts_core
