#pragma once
// What a channel harness reports about its channels, threads and turns, and the stream that
// reads them.
//
// Events go out on one broadcast channel of capacity 512 per harness. A stream sees the
// events sent after it was made, in order, each once; one that falls more than 512 behind
// loses the oldest silently and goes on with the oldest still kept; once every sender is gone
// its recv gives nothing, again and again.
#include <optional>
#include <string>
#include <variant>

#include "channel_core/channel.hpp"
#include "core/json.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_core {

namespace events {
struct ProviderConnected {
  std::string channel_id;
  ChannelKind provider;
};
struct ProviderDisconnected {
  std::string channel_id;
  std::string reason;
  ChannelKind provider;
};
struct ThreadOpened {
  std::string thread_id;
  std::string channel_id;
  std::string peer;
};
struct ThreadClosed {
  std::string thread_id;
  std::string reason;
};
struct MessageReceived {
  std::string thread_id;
  std::string message_id;
  std::string peer;
  std::string summary;
};
struct MessageDuplicate {
  std::string thread_id;
  std::string provider_msg_id;
};
struct TurnStarted {
  std::string thread_id;
  std::string message_id;
};
struct TurnCompleted {
  std::string thread_id;
  std::string message_id;
  std::string output_summary;  // empty when there was no reply
};
struct MessageSent {
  std::string thread_id;
  std::string message_id;  // the outbound stored message's id
  std::string provider_msg_id;
};
struct Error {
  std::string reason;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
};
}  // namespace events

using ChannelEvent =
    std::variant<events::ProviderConnected, events::ProviderDisconnected, events::ThreadOpened, events::ThreadClosed,
                 events::MessageReceived, events::MessageDuplicate, events::TurnStarted, events::TurnCompleted,
                 events::MessageSent, events::Error>;

// "provider_connected", "provider_disconnected", "thread_opened", "thread_closed",
// "message_received", "message_duplicate", "turn_started", "turn_completed", "message_sent",
// "error".
std::string_view event_kind_name(const ChannelEvent& event) noexcept;

// "kind" and the variant's fields under their own names ("provider" in the ChannelKind
// form); an Error leaves out the ids it does not have.
json::Value channel_event_to_json(const ChannelEvent& event);

inline constexpr std::size_t kEventCapacity = 512;

using EventSender = runtime::broadcast::Sender<ChannelEvent>;
using EventReceiver = runtime::broadcast::Receiver<ChannelEvent>;

// One subscription. Concurrent receives take turns (an asynchronous mutex held while
// waiting); the stream does not keep its harness alive.
//
// A receive can hand its event over in two steps: next_held gives the event with the stream
// still held, and an event that was never taken goes back to the front of the stream when the
// hold ends. A caller that may give up after the event has arrived (an awaitable cancelled
// just as its event came in) thereby never loses one, and the order is kept, since nobody else
// receives while it holds the stream.
class ChannelEventStream {
 public:
  explicit ChannelEventStream(EventReceiver receiver) : receiver_(std::move(receiver)) {}

  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept
        : stream_(std::move(o.stream_)), guard_(std::move(o.guard_)), event_(std::move(o.event_)) {
      o.event_.reset();
    }
    Held& operator=(Held&&) = delete;
    ~Held();

    // The event, taken: it will not go back. Nothing once the channel has closed.
    std::optional<ChannelEvent> take() {
      std::optional<ChannelEvent> out;
      out.swap(event_);
      return out;
    }

   private:
    friend class ChannelEventStream;
    Held(std::shared_ptr<ChannelEventStream> stream, runtime::MutexGuard guard, std::optional<ChannelEvent> event)
        : stream_(std::move(stream)), guard_(std::move(guard)), event_(std::move(event)) {}

    std::shared_ptr<ChannelEventStream> stream_;
    std::optional<runtime::MutexGuard> guard_;  // released after an untaken event is put back
    std::optional<ChannelEvent> event_;
  };

  // The next event (or the end) with the stream held; an empty hold when this wait was
  // cancelled.
  static Task<Held> next_held(std::shared_ptr<ChannelEventStream> stream);

  // The next event; nothing once the channel has closed (or when this wait is cancelled).
  Task<std::optional<ChannelEvent>> recv();

 private:
  // The pending event or the next one received; nothing at the end. The caller holds lock_.
  Task<std::optional<ChannelEvent>> next_locked();

  runtime::AsyncMutex lock_;
  EventReceiver receiver_;
  // An event handed out but not taken; read first. Touched only by the holder of lock_.
  std::optional<ChannelEvent> pending_;
};

}  // namespace kelvo::channel_core
