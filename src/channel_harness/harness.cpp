#include "channel_harness/harness.hpp"

#include <mutex>
#include <shared_mutex>

#include "channel_core/stored_message.hpp"
#include "channel_harness/inbound.hpp"
#include "channel_harness/outbound.hpp"
#include "channel_harness/state.hpp"
#include "core/semver.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::channel_harness {

namespace {

using namespace channel_core;

constexpr const char* kArtifactVersion = "0.1.0";

// Stops an entry taken out of the map: delivery first, then the worker once the queue is
// closed and drained. How either task ended is not looked at.
Task<void> stop_entry(ChannelEntry& entry) {
  entry.stop_flag->store(true);
  (void)co_await entry.provider_task.join();
  { std::optional<OutboundSender> closing = entry.take_outbound(); }
  (void)co_await entry.outbound_task.join();
}

// Takes the channel out of the map, stops it and emits provider_disconnected.
Task<ChannelResult<void>> detach_from(std::shared_ptr<HarnessState> state, std::string channel_id) {
  std::optional<EntryPtr> entry = state->channels.erase(channel_id);
  if (!entry) co_return ChannelError::unknown_channel(channel_id);
  co_await stop_entry(**entry);
  state->emit(events::ProviderDisconnected{channel_id, "detached", (*entry)->provider->kind()});
  co_return ChannelResult<void>();
}

// Ends the inbound task for good; how it ended is not looked at.
Task<void> stop_inbound(std::optional<runtime::JoinHandle<void>> inbound) {
  if (!inbound) co_return;
  inbound->abort();
  (void)co_await inbound->join();
}

// The shutdown of a harness that nobody holds any more. Its tasks hold the state it shares
// with them, and the state holds what keeps them running (the inbound queue's sending end,
// each channel's outbound sender), so nothing would ever end them: every channel is detached,
// as shutdown does, and the inbound task ended. A channel that is gone meanwhile is passed
// over: nobody is left to shut down again. Then the last holders of the state let go, and
// the event channel closes.
Task<void> shut_down_released(std::shared_ptr<HarnessState> state, std::optional<runtime::JoinHandle<void>> inbound) {
  for (const std::string& id : state->channels.keys_in_insertion_order()) (void)co_await detach_from(state, id);
  co_await stop_inbound(std::move(inbound));
}

void publish_channel(registry::Registry& registry, const ChannelSummary& summary) {
  registry::ArtifactRecord record;
  record.kind = registry::ArtifactKind::Channel;
  record.id = summary.id;
  record.version = semver::parse(kArtifactVersion).value();
  record.payload = summary.to_json();
  record.published_at_ms = static_cast<std::int64_t>(time::now_ms());
  registry.publish(std::move(record));
}

}  // namespace

ChannelHarness::ChannelHarness(std::shared_ptr<HarnessState> state) : state_(std::move(state)) {}

ChannelHarness::~ChannelHarness() {
  // Runs wherever the last holder let go (a Python object's release holds the interpreter
  // lock): the shutdown is spawned, never waited for here.
  std::optional<runtime::JoinHandle<void>> inbound = std::move(inbound_task_);
  if (!inbound && state_->channels.size() == 0) return;  // shut down, nothing attached since
  try {
    boost::asio::any_io_executor executor = state_->executor;
    Task<void> closing = shut_down_released(std::move(state_), std::move(inbound));
    auto detached = runtime::spawn_with_locals(executor, runtime::TaskLocals(), std::move(closing));
  } catch (const std::bad_alloc&) {
    // Out of memory: the harness runs on, as if it were still held.
  }
}

std::shared_ptr<ChannelHarness> ChannelHarness::create(boost::asio::any_io_executor executor, ChannelHarnessConfig config) {
  StorePtr store = config.store ? std::move(config.store) : InMemoryChannelStore::create();
  // The harness keeps no receiver of its own: events go only to streams made later.
  auto [event_sender, first_receiver] = runtime::broadcast::channel<ChannelEvent>(kEventCapacity).value();
  { EventReceiver dropped = std::move(first_receiver); }
  auto [inbound_sender, inbound_receiver] = runtime::mpsc::channel<InboundMessage>(kInboundQueueCapacity);
  auto state = std::make_shared<HarnessState>(executor, std::move(config.default_target), config.history_limit,
                                              std::move(store), std::move(event_sender), std::move(inbound_sender),
                                              std::move(config.registry));
  std::shared_ptr<ChannelHarness> harness(new ChannelHarness(state));
  Task<void> loop = run_inbound_loop(state, std::move(inbound_receiver));
  harness->inbound_task_.emplace(runtime::spawn(executor, std::move(loop)));
  return harness;
}

Task<ChannelResult<void>> ChannelHarness::attach(ProviderPtr provider, ChannelSummary summary) {
  auto state = state_;
  const std::string id = summary.id;
  if (state->channels.find(id)) co_return ChannelError::duplicate_channel(id);
  {
    Task<ChannelResult<void>> putting = state->store->put_channel(summary);
    auto put = co_await std::move(putting);
    if (!put) co_return put.error();
  }
  Task<ChannelResult<ProviderRun>> starting = provider->start(state->inbound);
  ChannelResult<ProviderRun> run = co_await std::move(starting);
  if (!run) co_return run.error();

  auto [outbound_sender, outbound_receiver] = runtime::mpsc::channel<OutboundRequest>(kOutboundQueueCapacity);
  runtime::JoinHandle<void> worker = spawn_outbound_worker(state, provider, id, std::move(outbound_receiver));
  auto entry = std::make_shared<ChannelEntry>(provider, std::move(*run), std::move(worker), std::move(outbound_sender));
  if (std::optional<EntryPtr> replaced = state->channels.insert(id, entry)) {
    // An attach of the same id finished in between. Its provider would go on delivering and
    // its worker on waiting for requests that can no longer reach it: stop both.
    co_await stop_entry(**replaced);
  }
  state->emit(events::ProviderConnected{id, provider->kind()});
  if (state->registry) publish_channel(*state->registry, summary);
  co_return ChannelResult<void>();
}

Task<ChannelResult<void>> ChannelHarness::detach(std::string channel_id) {
  return detach_from(state_, std::move(channel_id));
}

Task<ChannelResult<ThreadRef>> ChannelHarness::open_thread(std::string channel_id, std::string peer,
                                                           ThreadTarget target) {
  auto state = state_;
  if (!state->channels.find(channel_id)) co_return ChannelError::unknown_channel(channel_id);
  ChannelThread record = ChannelThread::create(channel_id, peer, target);
  record.history_limit = state->history_limit;
  const std::string thread_id = record.id;
  auto [shared, inserted] = state->threads.find_or_insert(thread_id, std::make_shared<SharedThread>(record));
  if (!inserted) {
    std::unique_lock lock(shared->lock);
    shared->thread.target = std::move(target);
  }
  // The store gets the new record, history empty, whichever record is live.
  Task<ChannelResult<void>> putting = state->store->put_thread(std::move(record));
  auto put = co_await std::move(putting);
  if (!put) co_return put.error();
  state->emit(events::ThreadOpened{thread_id, channel_id, peer});
  co_return ThreadRef(std::move(shared));
}

Task<ChannelResult<void>> ChannelHarness::close_thread(std::string thread_id) {
  auto state = state_;
  { auto removed = state->threads.erase(thread_id); }
  auto removed = co_await state->store->remove_thread(thread_id);
  if (!removed) co_return removed.error();
  state->emit(events::ThreadClosed{thread_id, "closed"});
  co_return ChannelResult<void>();
}

Task<ChannelResult<std::vector<ChannelSummary>>> ChannelHarness::list_channels() {
  auto state = state_;
  co_return co_await state->store->list_channels();
}

Task<ChannelResult<std::vector<ThreadSummary>>> ChannelHarness::list_threads(std::string channel_id) {
  auto state = state_;
  co_return co_await state->store->list_threads(std::move(channel_id));
}

Task<ChannelResult<std::vector<StoredMessage>>> ChannelHarness::list_messages(std::string thread_id,
                                                                              std::uint64_t limit) {
  auto state = state_;
  co_return co_await state->store->list_messages(std::move(thread_id), limit);
}

Task<ChannelResult<SendReceipt>> ChannelHarness::send(std::string thread_id, MessageContent content) {
  auto state = state_;
  std::string channel_id;
  std::string peer;
  {
    auto thread = state->threads.find(thread_id);
    if (!thread) co_return ChannelError::unknown_thread(thread_id);
    std::shared_lock lock((*thread)->lock);
    channel_id = (*thread)->thread.channel;
    peer = (*thread)->thread.peer;
  }
  {
    auto summary = co_await state->store->get_channel(channel_id);
    if (!summary) co_return summary.error();
    if (!*summary) co_return ChannelError::unknown_channel(channel_id);
    auto supported = ensure_content_supported(content, (*summary)->capabilities);
    if (!supported) co_return supported.error();
  }
  auto [reply, answer] = runtime::oneshot::channel<OutboundReply>();
  OutboundRequest request{std::move(reply),  channel_id, thread_id, std::move(peer), uuid::prefixed_id("admin-"),
                          std::nullopt,      std::move(content)};
  std::optional<OutboundSender> sender;
  {
    auto entry = state->channels.find(channel_id);
    if (!entry) co_return ChannelError::unknown_channel(channel_id);
    sender = (*entry)->outbound_sender();
  }
  if (!sender) co_return ChannelError::transport("outbound queue closed");
  {
    Task<boost::system::result<void>> sending = sender->send(std::move(request));
    auto queued = co_await std::move(sending);
    if (!queued) co_return ChannelError::transport("outbound queue closed");
    sender.reset();  // waiting for the answer must not hold the queue open
  }
  auto outcome = co_await answer.recv();
  if (!outcome) co_return ChannelError::transport("outbound worker dropped reply");
  co_return std::move(*outcome);
}

Task<ChannelResult<void>> ChannelHarness::shutdown() {
  for (const std::string& id : channel_ids()) {
    auto detached = co_await detach(id);
    if (!detached) co_return detached;
  }
  std::optional<runtime::JoinHandle<void>> inbound;
  {
    std::lock_guard lock(inbound_m_);
    inbound.swap(inbound_task_);
  }
  co_await stop_inbound(std::move(inbound));
  co_return ChannelResult<void>();
}

std::shared_ptr<ChannelEventStream> ChannelHarness::subscribe() const {
  return std::make_shared<ChannelEventStream>(state_->events.subscribe());
}

std::vector<std::string> ChannelHarness::channel_ids() const { return state_->channels.keys_in_insertion_order(); }

}  // namespace kelvo::channel_harness
