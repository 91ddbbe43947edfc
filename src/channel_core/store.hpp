#pragma once
// What the harness remembers about its channels: summaries, threads, the messages of each
// thread and which provider messages were taken in. ChannelStore lets a harness be given a
// durable store; InMemoryChannelStore is the one built in (and the harness's default).
//
// Every record goes in and comes out by copy. Operations are atomic one by one, but a read
// followed by a write (has_seen, then append_message) is not atomic as a pair.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "channel_core/channel.hpp"
#include "channel_core/error.hpp"
#include "channel_core/stored_message.hpp"
#include "channel_core/thread.hpp"
#include "core/sharded_map.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_core {

class ChannelStore {
 public:
  virtual ~ChannelStore();

  // Inserts or replaces by id.
  virtual Task<ChannelResult<void>> put_channel(ChannelSummary summary) = 0;
  virtual Task<ChannelResult<std::optional<ChannelSummary>>> get_channel(std::string channel_id) = 0;
  // Sorted by id, byte-wise.
  virtual Task<ChannelResult<std::vector<ChannelSummary>>> list_channels() = 0;
  // The summary, the channel's threads with their messages, and its seen pairs.
  virtual Task<ChannelResult<void>> remove_channel(std::string channel_id) = 0;
  // Inserts or replaces by id.
  virtual Task<ChannelResult<void>> put_thread(ChannelThread thread) = 0;
  virtual Task<ChannelResult<std::optional<ChannelThread>>> get_thread(std::string thread_id) = 0;
  // The channel's threads as last put, sorted by id.
  virtual Task<ChannelResult<std::vector<ThreadSummary>>> list_threads(std::string channel_id) = 0;
  // The thread and its messages; seen pairs stay.
  virtual Task<ChannelResult<void>> remove_thread(std::string thread_id) = 0;
  // An inbound message with a provider id on a known thread also marks (channel, id) seen.
  virtual Task<ChannelResult<void>> append_message(StoredMessage message) = 0;
  // Oldest first: the last `limit` when 0 < limit <= count, else all of them.
  virtual Task<ChannelResult<std::vector<StoredMessage>>> list_messages(std::string thread_id, std::uint64_t limit) = 0;
  // The provider id of the oldest message of the thread carrying `key` (nothing when that
  // message has none, or no message carries it).
  virtual Task<ChannelResult<std::optional<std::string>>> find_by_idempotency_key(std::string thread_id,
                                                                                  std::string key) = 0;
  virtual Task<ChannelResult<bool>> has_seen(std::string channel_id, std::string provider_msg_id) = 0;
};

using StorePtr = std::shared_ptr<ChannelStore>;

// Four hash maps behind one read-write lock, each operation taking it once for its own map
// work (sorting happens after release) and never across a suspension. Never fails.
class InMemoryChannelStore final : public ChannelStore {
 public:
  static std::shared_ptr<InMemoryChannelStore> create();
  InMemoryChannelStore();

  Task<ChannelResult<void>> put_channel(ChannelSummary summary) override;
  Task<ChannelResult<std::optional<ChannelSummary>>> get_channel(std::string channel_id) override;
  Task<ChannelResult<std::vector<ChannelSummary>>> list_channels() override;
  Task<ChannelResult<void>> remove_channel(std::string channel_id) override;
  Task<ChannelResult<void>> put_thread(ChannelThread thread) override;
  Task<ChannelResult<std::optional<ChannelThread>>> get_thread(std::string thread_id) override;
  Task<ChannelResult<std::vector<ThreadSummary>>> list_threads(std::string channel_id) override;
  Task<ChannelResult<void>> remove_thread(std::string thread_id) override;
  Task<ChannelResult<void>> append_message(StoredMessage message) override;
  Task<ChannelResult<std::vector<StoredMessage>>> list_messages(std::string thread_id, std::uint64_t limit) override;
  Task<ChannelResult<std::optional<std::string>>> find_by_idempotency_key(std::string thread_id,
                                                                          std::string key) override;
  Task<ChannelResult<bool>> has_seen(std::string channel_id, std::string provider_msg_id) override;

  // The synchronous work of the operations above, for callers outside a task (benchmarks,
  // tests); each takes the lock exactly as its asynchronous form does.
  bool has_seen_now(const std::string& channel_id, const std::string& provider_msg_id) const;
  void append_message_now(StoredMessage message);
  void put_thread_now(ChannelThread thread);

 private:
  using Pair = std::pair<std::string, std::string>;
  template <class V>
  using Map = std::unordered_map<std::string, V, RandomKeyedHasher>;

  mutable std::shared_mutex lock_;
  Map<ChannelSummary> channels_;
  Map<ChannelThread> threads_;
  Map<std::vector<StoredMessage>> messages_;
  std::unordered_set<Pair, RandomKeyedHasher> seen_;
};

}  // namespace kelvo::channel_core
