#pragma once
// Each attached channel's outbound queue and the worker that drains it: one request at a time,
// in queue order, so a channel's messages leave in order. For each request the worker skips a
// key already sent in the thread, refuses content the channel cannot carry, calls the
// provider's send up to three times (waiting 100 ms, then 200 ms), records the sent message,
// publishes message_sent and answers the waiting caller, if any. Errors never stop it; it ends
// once its queue is closed and drained.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "channel_core/error.hpp"
#include "channel_core/message.hpp"
#include "channel_core/provider.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_harness {

struct HarnessState;

using OutboundReply = channel_core::ChannelResult<channel_core::SendReceipt>;

struct OutboundRequest {
  // Present for administrative sends, whose caller waits on it.
  std::optional<runtime::oneshot::Sender<OutboundReply>> reply;
  std::string channel_id;
  std::string thread_id;
  std::string peer;
  // "turn-{message id}-{uuid}" for replies, "admin-{uuid}" for administrative sends.
  std::string idempotency_key;
  std::optional<std::string> in_reply_to;
  channel_core::MessageContent content;
};

inline constexpr std::size_t kOutboundQueueCapacity = 256;
inline constexpr int kSendAttempts = 3;
inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{4000};

using OutboundSender = runtime::mpsc::Sender<OutboundRequest>;
using OutboundReceiver = runtime::mpsc::Receiver<OutboundRequest>;

// The wait after the next failure: twice this one in whole milliseconds (doubled as a
// single-precision float and truncated), at most kMaxBackoff.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

// The provider's receipt, or the last of three errors.
Task<OutboundReply> send_with_retry(channel_core::ChannelProvider& provider, const OutboundRequest& request);

// The worker's body.
Task<void> run_outbound_worker(std::shared_ptr<HarnessState> state, channel_core::ProviderPtr provider,
                               std::string channel_id, OutboundReceiver queue);

// Spawns run_outbound_worker on the harness's executor.
runtime::JoinHandle<void> spawn_outbound_worker(std::shared_ptr<HarnessState> state, channel_core::ProviderPtr provider,
                                                std::string channel_id, OutboundReceiver queue);

}  // namespace kelvo::channel_harness
