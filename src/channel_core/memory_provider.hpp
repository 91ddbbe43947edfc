#pragma once
// The in-memory channel provider: a channel with no service behind it. Messages pushed into
// its unbounded inbox are forwarded to the harness once it is started; replies sent through
// it get made-up ids "mem-0", "mem-1", ... (one counter per provider, across all threads).
//
// Lifecycle: Fresh (pushes accumulate), Started (a forwarding task delivers them), Drained
// (the task has ended because the stop flag was set or the harness's queue closed; pushes
// fail with "transport error: memory inbox closed"). It starts once: a second start fails
// with "provider error: InMemoryProvider already started" in any state.
//
// The forwarding task tests the stop flag at least every 50 ms while idle and after every
// delivery, so a stop takes effect within about 50 ms; messages still in the inbox then are
// never delivered. A push made once the harness's queue has closed fails at once rather than
// being taken in and lost.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel_core/provider.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"

namespace kelvo::channel_core {

class InMemoryProvider final : public ChannelProvider {
 public:
  static constexpr std::size_t kSentFeedCapacity = 256;

  static std::shared_ptr<InMemoryProvider> create(std::string channel_id, Capabilities capabilities);
  InMemoryProvider(std::string channel_id, Capabilities capabilities);

  const std::string& channel_id() const noexcept { return channel_id_; }

  ChannelKind kind() const override { return ChannelKind::memory(); }
  Capabilities capabilities() const override { return capabilities_; }
  Task<ChannelResult<ProviderRun>> start(InboundSink sink) override;
  // Never fails; the content is not inspected.
  Task<ChannelResult<SendReceipt>> send(OutboundMessage message) override;
  // No operation of this system adds media: every reference is unknown.
  Task<ChannelResult<std::vector<std::uint8_t>>> fetch_media(std::string media_ref) override;

  // Queues the message without waiting; Transport "memory inbox closed" once delivery has
  // ended or the harness's queue is gone.
  ChannelResult<void> push_inbound(InboundMessage message);
  // A text message from `peer` on this channel, received now, with no raw data.
  InboundMessage text_message(std::string peer, std::string provider_msg_id, std::string text) const;

  // What the forwarding task shares with the provider (it must not hold the inbox's sender,
  // so that dropping the provider closes the inbox).
  struct Delivery {
    std::mutex m;
    // A copy of the harness's sink, kept only to see whether its receiver is gone.
    std::optional<InboundSink> sink_probe;
  };

 private:
  const std::string channel_id_;
  const Capabilities capabilities_;

  // The slot comes first: the inbox's initialiser puts the receiving end into it.
  std::mutex slot_m_;
  std::optional<runtime::mpsc::Receiver<InboundMessage>> inbox_slot_;
  runtime::mpsc::Sender<InboundMessage> inbox_;
  std::shared_ptr<Delivery> delivery_;

  runtime::broadcast::Sender<OutboundMessage> sent_feed_;
  std::mutex media_m_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> media_;
  std::atomic<std::uint64_t> send_counter_{0};
};

}  // namespace kelvo::channel_core
