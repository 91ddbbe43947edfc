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

#include "runtime/fork.hpp"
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

// In the process that made it, a plain ReceiverStream; in a forked child, what is left (see
// stream_fed_here).
template <class Item>
class FedHereStream final : public ItemStream<Item> {
 public:
  FedHereStream(runtime::mpsc::Receiver<Item> rx, const runtime::ForkStamp& made, Item refusal)
      : fed_(std::make_shared<Fed>(std::move(rx), made, std::move(refusal))) {}
  Task<std::optional<Item>> next() override {
    if (!fed_->made.forked_away()) {
      return recv_item(std::shared_ptr<runtime::mpsc::Receiver<Item>>(fed_, &fed_->rx));
    }
    return left_over(fed_);
  }

 private:
  struct Fed {
    Fed(runtime::mpsc::Receiver<Item> r, const runtime::ForkStamp& m, Item i)
        : rx(std::move(r)), made(m), refusal(std::move(i)) {}
    runtime::mpsc::Receiver<Item> rx;
    runtime::ForkStamp made;
    Item refusal;
  };
  static Task<std::optional<Item>> left_over(std::shared_ptr<Fed> fed) {
    co_return fed->made.left_over(fed->rx, fed->refusal);
  }

  std::shared_ptr<Fed> fed_;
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
// A stream over a queue that tasks of the process `made` stands for feed (a session's reader,
// a conversation's pump). In a child of fork(), where those tasks are gone, it gives what was
// queued before the fork, then `refusal` once instead of waiting, then the end.
template <class Item>
ItemStreamPtr<Item> stream_fed_here(runtime::mpsc::Receiver<Item> rx, const runtime::ForkStamp& made, Item refusal) {
  return std::make_unique<detail::FedHereStream<Item>>(std::move(rx), made, std::move(refusal));
}
// A stream that has already ended.
template <class Item>
ItemStreamPtr<Item> ended_stream() {
  return std::make_unique<detail::EndedStream<Item>>();
}

}  // namespace kelvo::tts_core
