#pragma once
// The channel harness: attached providers, live conversation threads with their targets, one
// store and one event channel; its inbound task turns every received message into a turn of
// the thread's target, and one outbound worker per channel delivers the replies.
//
//   auto harness = ChannelHarness::create(runtime.executor(), ChannelHarnessConfig{});
//   co_await harness->attach(provider, summary);
//   auto thread = co_await harness->open_thread("web", "alice", ThreadTarget::of_callable(agent));
//   auto events = harness->subscribe();
//
// Every operation takes the harness by shared reference and may run at the same time as the
// others; an operation's Task refers to the harness, so the caller keeps it alive until the
// task has ended. The event channel closes once the harness object, its inbound task and
// every outbound worker are gone: after shutdown, or once the last holder of the harness
// lets go of it, which shuts it down as shutdown would (spawned, not waited for).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "channel_core/channel.hpp"
#include "channel_core/error.hpp"
#include "channel_core/events.hpp"
#include "channel_core/message.hpp"
#include "channel_core/provider.hpp"
#include "channel_core/store.hpp"
#include "channel_core/thread.hpp"
#include "registry/registry.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_harness {

struct HarnessState;

inline constexpr std::size_t kInboundQueueCapacity = 256;

struct ChannelHarnessConfig {
  // Target of a thread the inbound loop meets without an open thread.
  std::optional<channel_core::ThreadTarget> default_target;
  // Copied into every thread the harness creates.
  std::size_t history_limit = channel_core::ChannelThread::kDefaultHistoryLimit;
  // None: a new in-memory store.
  channel_core::StorePtr store;
  // Where attached channels are published, when set.
  std::shared_ptr<registry::Registry> registry;
};

class ChannelHarness {
 public:
  // Builds the harness and spawns its inbound task on `executor`; outbound workers go there too.
  static std::shared_ptr<ChannelHarness> create(boost::asio::any_io_executor executor, ChannelHarnessConfig config);
  // Starts the shutdown of a harness still running (or attached to again after a shutdown)
  // on its executor and returns at once.
  ~ChannelHarness();
  ChannelHarness(const ChannelHarness&) = delete;
  ChannelHarness& operator=(const ChannelHarness&) = delete;

  // Registers the summary, starts the provider and its outbound worker, emits
  // provider_connected and publishes the channel when a registry is set. DuplicateChannel
  // while the id is attached. An attach of the same id that completes meanwhile is replaced:
  // its delivery and its worker are stopped.
  Task<channel_core::ChannelResult<void>> attach(channel_core::ProviderPtr provider, channel_core::ChannelSummary summary);
  // Stops delivery, drains and ends the outbound worker, emits provider_disconnected
  // ("detached"). The channel's summary, threads and messages stay.
  Task<channel_core::ChannelResult<void>> detach(std::string channel_id);
  // Opening a live thread again only rebinds its target (history kept); both refs share
  // one record.
  Task<channel_core::ChannelResult<channel_core::ThreadRef>> open_thread(std::string channel_id, std::string peer,
                                                                        channel_core::ThreadTarget target);
  // Emits thread_closed for any id, open or not.
  Task<channel_core::ChannelResult<void>> close_thread(std::string thread_id);
  Task<channel_core::ChannelResult<std::vector<channel_core::ChannelSummary>>> list_channels();
  Task<channel_core::ChannelResult<std::vector<channel_core::ThreadSummary>>> list_threads(std::string channel_id);
  Task<channel_core::ChannelResult<std::vector<channel_core::StoredMessage>>> list_messages(std::string thread_id,
                                                                                           std::uint64_t limit);
  // An administrative send that bypasses the thread's target; waits for the worker's answer.
  Task<channel_core::ChannelResult<channel_core::SendReceipt>> send(std::string thread_id,
                                                                    channel_core::MessageContent content);
  // Detaches every channel in attach order (the first failure ends it, leaving the rest
  // attached and the inbound task running), then stops the inbound task for good.
  Task<channel_core::ChannelResult<void>> shutdown();

  // A stream of the events emitted from now on.
  std::shared_ptr<channel_core::ChannelEventStream> subscribe() const;
  // The attached channel ids, in attach order.
  std::vector<std::string> channel_ids() const;

 private:
  explicit ChannelHarness(std::shared_ptr<HarnessState> state);

  std::shared_ptr<HarnessState> state_;
  std::mutex inbound_m_;
  std::optional<runtime::JoinHandle<void>> inbound_task_;
};

using HarnessPtr = std::shared_ptr<ChannelHarness>;

}  // namespace kelvo::channel_harness
