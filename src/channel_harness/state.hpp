#pragma once
// The state a channel harness shares with its inbound task and its outbound workers.
//
// Locking: the two maps are sharded, each shard lock held for one lookup, insert or removal;
// a thread record's lock only for a field access or a history append; an entry's lock only to
// copy or take its outbound sender. None is held across a wait. Whoever holds a copy of an
// outbound sender keeps that queue open until it lets go, so holders drop theirs as soon as
// their send is queued.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "channel_core/events.hpp"
#include "channel_core/provider.hpp"
#include "channel_core/store.hpp"
#include "channel_core/thread.hpp"
#include "channel_harness/outbound.hpp"
#include "core/sharded_map.hpp"
#include "registry/registry.hpp"
#include "runtime/join_handle.hpp"

namespace kelvo::channel_harness {

using channel_core::ChannelEvent;
using channel_core::EventSender;
using channel_core::InboundSink;
using channel_core::ProviderPtr;
using channel_core::ProviderRun;
using channel_core::SharedThread;
using channel_core::StorePtr;
using channel_core::ThreadTarget;

// One attached channel.
class ChannelEntry {
 public:
  ChannelEntry(ProviderPtr provider, ProviderRun run, runtime::JoinHandle<void> outbound_task, OutboundSender outbound)
      : provider(std::move(provider)),
        stop_flag(std::move(run.stop_flag)),
        provider_task(std::move(run.task)),
        outbound_task(std::move(outbound_task)),
        outbound_(std::move(outbound)) {}

  const ProviderPtr provider;
  const std::shared_ptr<std::atomic<bool>> stop_flag;
  // Joined by whoever took the entry out of the map (detach, or the attach that replaced it).
  runtime::JoinHandle<void> provider_task;
  runtime::JoinHandle<void> outbound_task;

  // A copy of the queue's sending end; nothing once the entry has been stopped.
  std::optional<OutboundSender> outbound_sender() const {
    std::lock_guard lock(m_);
    return outbound_;
  }
  // The entry's own sending end, taken out (its release closes the queue once the copies
  // held by sends in progress are gone too).
  std::optional<OutboundSender> take_outbound() {
    std::optional<OutboundSender> taken;
    std::lock_guard lock(m_);
    taken.swap(outbound_);
    return taken;
  }

 private:
  mutable std::mutex m_;
  std::optional<OutboundSender> outbound_;
};

using EntryPtr = std::shared_ptr<ChannelEntry>;

struct HarnessState {
  HarnessState(boost::asio::any_io_executor executor, std::optional<ThreadTarget> default_target,
               std::size_t history_limit, StorePtr store, EventSender events, InboundSink inbound,
               std::shared_ptr<registry::Registry> registry)
      : executor(std::move(executor)),
        default_target(std::move(default_target)),
        history_limit(history_limit),
        store(std::move(store)),
        events(std::move(events)),
        inbound(std::move(inbound)),
        registry(std::move(registry)) {}

  // Sending never waits; with no stream the event is discarded.
  void emit(ChannelEvent event) { events.send(std::move(event)); }

  const boost::asio::any_io_executor executor;  // where outbound workers are spawned
  const std::optional<ThreadTarget> default_target;
  const std::size_t history_limit;
  ShardedMap<std::string, EntryPtr> channels;
  ShardedMap<std::string, std::shared_ptr<SharedThread>> threads;
  const StorePtr store;
  EventSender events;
  // The harness's own sending end of its inbound queue; providers get copies.
  InboundSink inbound;
  const std::shared_ptr<registry::Registry> registry;
};

using StatePtr = std::shared_ptr<HarnessState>;

}  // namespace kelvo::channel_harness
