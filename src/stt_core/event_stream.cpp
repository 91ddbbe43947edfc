/*
 * Presents the receiving end of an item queue as an EventStream, in a waiting and a polling form,
 * and supplies a stream that is over from the start. A stream built with a refusal checks its fork
 * stamp before touching the queue, and in a forked child takes its items from left_over instead of
 * waiting.
 */
#include "stt_core/event_stream.hpp"

namespace kelvo::stt_core {

EventStream::~EventStream() = default;

namespace {

class ReceiverStream final : public EventStream {
 public:
  explicit ReceiverStream(std::shared_ptr<ItemReceiver> rx) : rx_(std::move(rx)) {}
  ReceiverStream(std::shared_ptr<ItemReceiver> rx, const runtime::ForkStamp& made, SttError refusal)
      : rx_(std::move(rx)), made_(made), refusal_(std::move(refusal)) {}

  Task<std::optional<StreamItem>> next() override {
    if (refusal_ && made_.forked_away()) co_return left_over();
    // This copy keeps the receiver alive across the wait; nothing after the await touches the
    // stream object itself.
    auto rx = rx_;
    auto got = co_await rx->recv();
    if (!got) {
      if (got.error() == runtime::runtime_errc::closed) co_return std::nullopt;
      // Cancelled while waiting.
      throw boost::system::system_error(got.error());
    }
    co_return std::move(*got);
  }

  Poll poll_now() override {
    if (refusal_ && made_.forked_away()) {
      std::optional<StreamItem> item = left_over();
      if (!item) return Ended{};
      return Poll(std::in_place_index<0>, std::move(*item));
    }
    auto got = rx_->try_recv();
    if (got) return Poll(std::in_place_index<0>, std::move(*got));
    // Only an empty queue means "try again later"; every other error ends the stream.
    if (got.error() == runtime::runtime_errc::empty) return Pending{};
    return Ended{};
  }

 private:
  // Dereferences refusal_ unchecked, so callers must test it first, as both do.
  std::optional<StreamItem> left_over() {
    return made_.left_over(*rx_, StreamItem(boost::system::in_place_error, *refusal_));
  }

  std::shared_ptr<ItemReceiver> rx_;
  runtime::ForkStamp made_;
  std::optional<SttError> refusal_;  // only for a queue that tasks feed
};

class EndedStream final : public EventStream {
 public:
  Task<std::optional<StreamItem>> next() override { co_return std::nullopt; }
  Poll poll_now() override { return Ended{}; }
};

}  // namespace

EventStreamPtr stream_over(std::shared_ptr<ItemReceiver> receiver) {
  return std::make_unique<ReceiverStream>(std::move(receiver));
}

EventStreamPtr stream_fed_here(std::shared_ptr<ItemReceiver> receiver, const runtime::ForkStamp& made, SttError refusal) {
  return std::make_unique<ReceiverStream>(std::move(receiver), made, std::move(refusal));
}

EventStreamPtr ended_stream() { return std::make_unique<EndedStream>(); }

}  // namespace kelvo::stt_core
