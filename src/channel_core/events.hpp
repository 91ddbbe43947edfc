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
#include "runtime/locked_receiver.hpp"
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

// One subscription (runtime/locked_receiver.hpp): concurrent receives take turns in the order
// they asked, a lag is passed over without notice (the next receive starts at the oldest event
// kept), and nothing is read once the channel has closed. The stream does not keep its harness
// alive.
//
// A receive can hand its event over in two steps: next_held gives the event with the stream
// still held, and an event that was never taken goes back to the front of the stream when the
// hold ends. A caller that may give up after the event has arrived (an awaitable cancelled
// just as its event came in) thereby never loses one, and the order is kept, since nobody else
// receives while it holds the stream.
using ChannelEventStream = runtime::LockedReceiver<ChannelEvent>;

}  // namespace kelvo::channel_core
