#include "stt_core/event_stream.hpp"

namespace kelvo::stt_core {

EventStream::~EventStream() = default;

namespace {

class ReceiverStream final : public EventStream {
 public:
  explicit ReceiverStream(std::shared_ptr<ItemReceiver> rx) : rx_(std::move(rx)) {}

  Task<std::optional<StreamItem>> next() override {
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
    auto got = rx_->try_recv();
    if (got) return Poll(std::in_place_index<0>, std::move(*got));
    if (got.error() == runtime::runtime_errc::empty) return Pending{};
    return Ended{};
  }

 private:
  std::shared_ptr<ItemReceiver> rx_;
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

EventStreamPtr ended_stream() { return std::make_unique<EndedStream>(); }

}  // namespace kelvo::stt_core
