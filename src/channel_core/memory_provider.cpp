#include "channel_core/memory_provider.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace kelvo::channel_core {

namespace {

using Inbox = runtime::mpsc::Receiver<InboundMessage>;
using Received = boost::system::result<InboundMessage>;

constexpr auto kStopPoll = std::chrono::milliseconds(50);

runtime::broadcast::Sender<OutboundMessage> make_sent_feed() {
  auto [tx, rx] = runtime::broadcast::channel<OutboundMessage>(InMemoryProvider::kSentFeedCapacity).value();
  return std::move(tx);  // the first receiver goes: the feed starts without subscribers
}

// The receive half of a wait bounded by the stop poll. The outcome goes into `slot` rather
// than through select's result, so a message taken just as the timer fired is still seen.
Task<void> receive_into(Inbox& inbox, std::shared_ptr<std::optional<Received>> slot) {
  Received r = co_await inbox.recv();
  *slot = std::move(r);
}

// The next message, nothing after kStopPoll without one, or `closed` once the inbox is closed
// and empty.
Task<std::optional<Received>> next_or_tick(Inbox& inbox) {
  Received ready = inbox.try_recv();
  if (ready || ready.error() != runtime::runtime_errc::empty) co_return std::move(ready);
  auto slot = std::make_shared<std::optional<Received>>();
  Task<void> receive = receive_into(inbox, slot);
  Task<void> tick = runtime::sleep(kStopPoll);
  co_await runtime::select(std::move(receive), std::move(tick));
  if (!*slot || (!**slot && (**slot).error() != runtime::runtime_errc::closed)) co_return std::nullopt;
  co_return std::move(*slot);
}

Task<void> forward(Inbox inbox, InboundSink sink, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<InMemoryProvider::Delivery> delivery) {
  while (!stop->load() && !sink.is_closed()) {
    std::optional<Received> next = co_await next_or_tick(inbox);
    if (!next) continue;
    if (!*next) break;  // the provider itself is gone and its inbox drained
    auto delivered = co_await sink.send(std::move(**next));
    if (!delivered) break;  // the harness's queue is gone: the message is dropped
  }
  // The inbox closes before the probe goes, so that a push in between cannot slip in.
  { Inbox closed = std::move(inbox); }
  std::lock_guard lock(delivery->m);
  delivery->sink_probe.reset();
}

}  // namespace

std::shared_ptr<InMemoryProvider> InMemoryProvider::create(std::string channel_id, Capabilities capabilities) {
  return std::make_shared<InMemoryProvider>(std::move(channel_id), capabilities);
}

InMemoryProvider::InMemoryProvider(std::string channel_id, Capabilities capabilities)
    : channel_id_(std::move(channel_id)),
      capabilities_(capabilities),
      inbox_([this] {
        auto [tx, rx] = runtime::mpsc::unbounded_channel<InboundMessage>();
        inbox_slot_.emplace(std::move(rx));
        return std::move(tx);
      }()),
      delivery_(std::make_shared<Delivery>()),
      sent_feed_(make_sent_feed()) {}

Task<ChannelResult<ProviderRun>> InMemoryProvider::start(InboundSink sink) {
  std::optional<Inbox> inbox;
  {
    std::lock_guard lock(slot_m_);
    inbox.swap(inbox_slot_);
  }
  if (!inbox) co_return ChannelError::provider("InMemoryProvider already started");
  {
    std::lock_guard lock(delivery_->m);
    delivery_->sink_probe.emplace(sink);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await boost::asio::this_coro::executor;
  Task<void> body = forward(std::move(*inbox), std::move(sink), stop, delivery_);
  runtime::JoinHandle<void> task = runtime::spawn(executor, std::move(body));
  co_return ProviderRun{std::move(stop), std::move(task)};
}

Task<ChannelResult<SendReceipt>> InMemoryProvider::send(OutboundMessage message) {
  sent_feed_.send(std::move(message));
  const std::uint64_t n = send_counter_.fetch_add(1);
  co_return SendReceipt{fmt::format("mem-{}", n), std::chrono::system_clock::now()};
}

Task<ChannelResult<std::vector<std::uint8_t>>> InMemoryProvider::fetch_media(std::string media_ref) {
  std::optional<std::vector<std::uint8_t>> found;
  {
    std::lock_guard lock(media_m_);
    auto it = media_.find(media_ref);
    if (it != media_.end()) found = it->second;
  }
  if (!found) co_return ChannelError::provider(fmt::format("unknown media_ref: {}", media_ref));
  co_return std::move(*found);
}

ChannelResult<void> InMemoryProvider::push_inbound(InboundMessage message) {
  {
    std::lock_guard lock(delivery_->m);
    if (delivery_->sink_probe && delivery_->sink_probe->is_closed())
      return ChannelError::transport("memory inbox closed");
  }
  if (!inbox_.try_send(std::move(message))) return ChannelError::transport("memory inbox closed");
  return {};
}

InboundMessage InMemoryProvider::text_message(std::string peer, std::string provider_msg_id, std::string text) const {
  InboundMessage m;
  m.channel_id = channel_id_;
  m.thread_id = thread_id_for(channel_id_, peer);
  m.peer = std::move(peer);
  m.provider_msg_id = std::move(provider_msg_id);
  m.content = MessageContent::text(std::move(text));
  m.raw = nullptr;
  m.received_at = std::chrono::system_clock::now();
  return m;
}

}  // namespace kelvo::channel_core
