#pragma once
// The harness's one inbound task. It takes every message the attached providers deliver,
// strictly one at a time across all channels and threads: drops duplicates, finds or creates
// the thread, records the message, runs one turn of the thread's target and queues the reply
// on the channel's outbound queue. Each step is reported on the harness's event channel, in
// this order for an answered message: message_received, turn_started, turn_completed (then
// message_sent from the outbound worker). No failure ends the loop.
#include <memory>
#include <optional>

#include "callable/call_context.hpp"
#include "channel_core/error.hpp"
#include "channel_core/message.hpp"
#include "channel_core/provider.hpp"
#include "channel_core/thread.hpp"
#include "core/json.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_harness {

struct HarnessState;

// Runs until the queue is closed and drained, or the task is cancelled.
Task<void> run_inbound_loop(std::shared_ptr<HarnessState> state, runtime::mpsc::Receiver<channel_core::InboundMessage> queue);

// One message; a failure is the loop's to report.
Task<channel_core::ChannelResult<void>> handle_inbound(std::shared_ptr<HarnessState> state,
                                                       channel_core::InboundMessage message);

// What a callable target is called with:
//   {"channel": {"id", "peer"}, "content": {...}, "provider_msg_id",
//    "thread": {"history_len", "id"}, "user": plain text}
// history_len counts the message just taken in. Reads the thread under its read lock.
json::Value build_callable_input(const channel_core::InboundMessage& message, const channel_core::SharedThread& thread);

// A string is a text reply; an object gives its "content" when that reads as content, else
// its "text", else its "output" string; anything else, and a reply without text (other than
// an attachment), is no reply.
std::optional<channel_core::MessageContent> reply_from_output(const json::Value& output);
// None for a text or mix whose plain text is empty; everything else unchanged.
std::optional<channel_core::MessageContent> non_empty_reply(channel_core::MessageContent content);

// The context of every turn: no agent id, 64000 tokens, 120000 ms, one dollar, 16 iterations.
callable::CallContext turn_context();

}  // namespace kelvo::channel_harness
