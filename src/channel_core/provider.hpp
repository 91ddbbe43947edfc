#pragma once
// The contract between the channel harness and a provider (one messaging service account):
// the messages that cross it and the ChannelProvider interface.
//
// Providers are held by std::shared_ptr and shared by the harness, its outbound worker and
// Python objects; every operation may be called from several tasks at once, so
// implementations guard their own state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_core/channel.hpp"
#include "channel_core/error.hpp"
#include "channel_core/message.hpp"
#include "core/json.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_core {

using Timestamp = std::chrono::system_clock::time_point;

// "{channel}#{peer}", nothing escaped: mem and a#b give mem#a#b.
std::string thread_id_for(std::string_view channel_id, std::string_view peer);

// One received message, as a provider delivers it.
struct InboundMessage {
  std::string channel_id;
  std::string thread_id;  // thread_id_for(channel_id, peer)
  std::string peer;
  std::string provider_msg_id;  // the service's id; the harness de-duplicates on (channel, this)
  MessageContent content;
  json::Value raw;  // extra provider data; null when none
  Timestamp received_at{};
};

// What the harness hands to a provider's send.
struct OutboundMessage {
  std::string channel_id;
  std::string thread_id;
  std::string peer;
  std::string idempotency_key;
  std::optional<std::string> in_reply_to;  // provider id of the message this one answers
  MessageContent content;
};

struct SendReceipt {
  std::string provider_msg_id;
  Timestamp sent_at{};
};

// The answer of a successful start: setting the flag stops the delivery task, which can then
// be awaited through its handle.
struct ProviderRun {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  runtime::JoinHandle<void> task;
};

using InboundSink = runtime::mpsc::Sender<InboundMessage>;

// A webhook call as a provider with webhooks would see it. Nothing in this system serves
// webhooks; the form is here so that such providers have one to implement against.
struct WebhookRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

class ChannelProvider {
 public:
  virtual ~ChannelProvider();

  virtual ChannelKind kind() const = 0;
  virtual Capabilities capabilities() const = 0;
  // Spawns the delivery task on the executor of the calling task and returns at once. From
  // then on every received message goes into `sink`, in arrival order, waiting while it is
  // full, until the stop flag is set or the sink's receiver is gone. A provider starts once.
  virtual Task<ChannelResult<ProviderRun>> start(InboundSink sink) = 0;
  virtual Task<ChannelResult<SendReceipt>> send(OutboundMessage message) = 0;
  virtual Task<ChannelResult<std::vector<std::uint8_t>>> fetch_media(std::string media_ref) = 0;
  // Defaults for providers without webhooks: Unsupported "verify_webhook" / "parse_webhook".
  virtual ChannelResult<void> verify_webhook(const WebhookRequest& request) const;
  virtual ChannelResult<std::vector<InboundMessage>> parse_webhook(const WebhookRequest& request) const;
};

using ProviderPtr = std::shared_ptr<ChannelProvider>;

}  // namespace kelvo::channel_core
