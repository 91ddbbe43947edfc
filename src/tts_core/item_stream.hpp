#pragma once
// Asynchronous sequences of stream items (a value or a speech error) handed out by synthesis
// streams and realtime sessions.
//
// next() may be awaited by several readers at once; each item goes to exactly one of them.
// A stream may be dropped while a next() of it is still waiting: that next() keeps what it
// reads from alive and finishes on its own.
#include <memory>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::tts_core {

template <class Item>
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // The next item, or nothing once the stream has ended. Cancelling it loses no item.
  virtual Task<std::optional<Item>> next() = 0;
};

template <class Item>
using ItemStreamPtr = std::unique_ptr<ItemStream<Item>>;

namespace detail {

template <class Item>
Task<std::optional<Item>> recv_item(std::shared_ptr<runtime::mpsc::Receiver<Item>> rx) {
  auto got = co_await rx->recv();
  if (!got) {
    if (got.error() == runtime::runtime_errc::closed) co_return std::nullopt;
    // Cancelled while waiting.
    throw boost::system::system_error(got.error());
  }
  co_return std::move(*got);
}

template <class Item>
class ReceiverStream final : public ItemStream<Item> {
 public:
  explicit ReceiverStream(std::shared_ptr<runtime::mpsc::Receiver<Item>> rx) : rx_(std::move(rx)) {}
  Task<std::optional<Item>> next() override { return recv_item(rx_); }

 private:
  std::shared_ptr<runtime::mpsc::Receiver<Item>> rx_;
};

template <class Item>
class EndedStream final : public ItemStream<Item> {
 public:
  Task<std::optional<Item>> next() override { co_return std::nullopt; }
};

}  // namespace detail

// A stream over a queue's receiving end (shared, so several views may read one queue).
template <class Item>
ItemStreamPtr<Item> stream_over(std::shared_ptr<runtime::mpsc::Receiver<Item>> rx) {
  return std::make_unique<detail::ReceiverStream<Item>>(std::move(rx));
}
template <class Item>
ItemStreamPtr<Item> stream_over(runtime::mpsc::Receiver<Item> rx) {
  return stream_over(std::make_shared<runtime::mpsc::Receiver<Item>>(std::move(rx)));
}
// A stream that has already ended.
template <class Item>
ItemStreamPtr<Item> ended_stream() {
  return std::make_unique<detail::EndedStream<Item>>();
}

}  // namespace kelvo::tts_core
