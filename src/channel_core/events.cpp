/*
 * Serialises channel events into flat JSON objects. The event's variant index gives the "kind"
 * string, and a visitor then adds the fields of the alternative held beside it, so a reader can
 * tell from "kind" which other keys to expect.
 */
#include "channel_core/events.hpp"

#include "channel_core/overload.hpp"

namespace kelvo::channel_core {

std::string_view event_kind_name(const ChannelEvent& event) noexcept {
  // The numbers follow the order of the alternatives in ChannelEvent. Reordering or inserting one
  // shifts the names without a compile error, so this switch must change along with the variant.
  switch (event.index()) {
    case 0: return "provider_connected";
    case 1: return "provider_disconnected";
    case 2: return "thread_opened";
    case 3: return "thread_closed";
    case 4: return "message_received";
    case 5: return "message_duplicate";
    case 6: return "turn_started";
    case 7: return "turn_completed";
    case 8: return "message_sent";
    // Takes every index from 9 up, so an alternative appended to the variant would also be named
    // "error" until it gets its own case.
    default: return "error";
  }
}

json::Value channel_event_to_json(const ChannelEvent& event) {
  json::Value v = json::Value::object();
  v["kind"] = std::string(event_kind_name(event));
  // std::visit needs a handler for each alternative, so a new event type without one fails to
  // compile, unlike in the switch above.
  std::visit(Overload{[&](const events::ProviderConnected& e) {
                        v["provider"] = e.provider.to_json();
                        v["channel_id"] = e.channel_id;
                      },
                      [&](const events::ProviderDisconnected& e) {
                        v["provider"] = e.provider.to_json();
                        v["channel_id"] = e.channel_id;
                        v["reason"] = e.reason;
                      },
                      [&](const events::ThreadOpened& e) {
                        v["thread_id"] = e.thread_id;
                        v["channel_id"] = e.channel_id;
                        v["peer"] = e.peer;
                      },
                      [&](const events::ThreadClosed& e) {
                        v["thread_id"] = e.thread_id;
                        v["reason"] = e.reason;
                      },
                      [&](const events::MessageReceived& e) {
                        v["thread_id"] = e.thread_id;
                        v["message_id"] = e.message_id;
                        v["peer"] = e.peer;
                        v["summary"] = e.summary;
                      },
                      [&](const events::MessageDuplicate& e) {
                        v["thread_id"] = e.thread_id;
                        // A duplicate is identified by the provider's message id; no "message_id"
                        // is written for it.
                        v["provider_msg_id"] = e.provider_msg_id;
                      },
                      [&](const events::TurnStarted& e) {
                        v["thread_id"] = e.thread_id;
                        v["message_id"] = e.message_id;
                      },
                      [&](const events::TurnCompleted& e) {
                        v["thread_id"] = e.thread_id;
                        v["message_id"] = e.message_id;
                        v["output_summary"] = e.output_summary;
                      },
                      [&](const events::MessageSent& e) {
                        v["thread_id"] = e.thread_id;
                        v["message_id"] = e.message_id;
                        v["provider_msg_id"] = e.provider_msg_id;
                      },
                      [&](const events::Error& e) {
                        // Both ids are optional and are left out when absent, not written as null,
                        // so an error tied to no thread or message yields just "kind" and
                        // "reason".
                        if (e.thread_id) v["thread_id"] = *e.thread_id;
                        if (e.message_id) v["message_id"] = *e.message_id;
                        v["reason"] = e.reason;
                      }},
             event);
  return v;
}

}  // namespace kelvo::channel_core
