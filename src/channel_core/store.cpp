/*
 * Keeps channels, threads, messages and the ids of inbound messages already seen in memory, in
 * four hash containers under one reader-writer lock. Lookups share the lock and hand out copies;
 * changes take it alone. The lock is never held across a co_await. The methods ending in _now do
 * their work without a task, and the task versions wrap them. A thread should be stored before its
 * messages are appended, since the seen ids are filed under the channel found in the thread's
 * record.
 */
#include "channel_core/store.hpp"

#include <algorithm>
#include <mutex>

namespace kelvo::channel_core {

ChannelStore::~ChannelStore() = default;

std::shared_ptr<InMemoryChannelStore> InMemoryChannelStore::create() { return std::make_shared<InMemoryChannelStore>(); }

// Each map hashes under its own random key.
InMemoryChannelStore::InMemoryChannelStore()
    : channels_(0, RandomKeyedHasher::make()),
      threads_(0, RandomKeyedHasher::make()),
      messages_(0, RandomKeyedHasher::make()),
      seen_(0, RandomKeyedHasher::make()) {}

// Records replaced or removed below hold shared handles (a target's callable may hold a
// Python object); they are destroyed after the lock is released.

Task<ChannelResult<void>> InMemoryChannelStore::put_channel(ChannelSummary summary) {
  // Declared outside the locked block so that the old record outlives the lock.
  std::optional<ChannelSummary> replaced;
  {
    std::unique_lock lock(lock_);
    auto it = channels_.find(summary.id);
    if (it != channels_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(summary);
    } else {
      // The key needs its own copy, because the summary, id included, is moved into the map in the
      // same call.
      std::string id = summary.id;
      channels_.emplace(std::move(id), std::move(summary));
    }
  }
  co_return ChannelResult<void>();
}

// An unknown id is not an error: the result is a success holding an empty optional.
Task<ChannelResult<std::optional<ChannelSummary>>> InMemoryChannelStore::get_channel(std::string channel_id) {
  std::optional<ChannelSummary> out;
  {
    std::shared_lock lock(lock_);
    auto it = channels_.find(channel_id);
    if (it != channels_.end()) out = it->second;
  }
  co_return out;
}

Task<ChannelResult<std::vector<ChannelSummary>>> InMemoryChannelStore::list_channels() {
  std::vector<ChannelSummary> out;
  {
    std::shared_lock lock(lock_);
    out.reserve(channels_.size());
    for (const auto& [id, summary] : channels_) out.push_back(summary);
  }
  // The map's order depends on its random hash key, so sorting gives callers a steady order. It
  // compares strings, which puts c10 before c2. It works on the copies, with the lock already
  // released.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  co_return out;
}

// Takes out the channel, its threads, their messages and its seen ids under one lock, so no reader
// finds it half removed. Threads are matched by their channel field, and the scans run even when
// the channel itself has no record.
Task<ChannelResult<void>> InMemoryChannelStore::remove_channel(std::string channel_id) {
  std::vector<ChannelThread> removed_threads;
  std::vector<std::vector<StoredMessage>> removed_messages;
  std::optional<ChannelSummary> removed_summary;
  {
    std::unique_lock lock(lock_);
    if (auto it = channels_.find(channel_id); it != channels_.end()) {
      removed_summary.emplace(std::move(it->second));
      channels_.erase(it);
    }
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second.channel != channel_id) {
        ++it;
        continue;
      }
      // Messages are filed by thread id, so they have to be found before the thread's entry, which
      // holds that key, is erased.
      if (auto m = messages_.find(it->first); m != messages_.end()) {
        removed_messages.push_back(std::move(m->second));
        messages_.erase(m);
      }
      removed_threads.push_back(std::move(it->second));
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = threads_.erase(it);
    }
    // With the seen ids gone, a channel added again under the same id takes the old provider ids
    // as new.
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->first == channel_id)
        it = seen_.erase(it);
      else
        ++it;
    }
  }
  co_return ChannelResult<void>();
}

void InMemoryChannelStore::put_thread_now(ChannelThread thread) {
  // Must stay above the lock: locals are destroyed in reverse order, so the old thread would
  // outlive the lock even on an early exit.
  std::optional<ChannelThread> replaced;
  std::unique_lock lock(lock_);
  auto it = threads_.find(thread.id);
  if (it != threads_.end()) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(thread);
  } else {
    std::string id = thread.id;
    threads_.emplace(std::move(id), std::move(thread));
  }
  lock.unlock();
}

Task<ChannelResult<void>> InMemoryChannelStore::put_thread(ChannelThread thread) {
  put_thread_now(std::move(thread));
  co_return ChannelResult<void>();
}

Task<ChannelResult<std::optional<ChannelThread>>> InMemoryChannelStore::get_thread(std::string thread_id) {
  std::optional<ChannelThread> out;
  {
    std::shared_lock lock(lock_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) out = it->second;
  }
  co_return out;
}

Task<ChannelResult<std::vector<ThreadSummary>>> InMemoryChannelStore::list_threads(std::string channel_id) {
  std::vector<ThreadSummary> out;
  {
    std::shared_lock lock(lock_);
    for (const auto& [id, t] : threads_) {
      if (t.channel != channel_id) continue;
      // Only the small fields are copied, not the target or the history. The count comes from the
      // thread's own history, not from messages_.
      out.push_back(ThreadSummary{t.id, t.channel, t.peer, std::string(t.target.kind_name()), t.history.size()});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  co_return out;
}

// The seen ids stay, unlike in remove_channel: a message redelivered after its thread was removed
// still counts as seen. Stored messages go even when the thread has no record.
Task<ChannelResult<void>> InMemoryChannelStore::remove_thread(std::string thread_id) {
  std::optional<ChannelThread> removed;
  std::optional<std::vector<StoredMessage>> removed_messages;
  {
    std::unique_lock lock(lock_);
    if (auto it = threads_.find(thread_id); it != threads_.end()) {
      removed.emplace(std::move(it->second));
      threads_.erase(it);
    }
    if (auto it = messages_.find(thread_id); it != messages_.end()) {
      removed_messages.emplace(std::move(it->second));
      messages_.erase(it);
    }
  }
  co_return ChannelResult<void>();
}

void InMemoryChannelStore::append_message_now(StoredMessage message) {
  std::unique_lock lock(lock_);
  // Only inbound messages with a provider id are marked as seen. If the thread is not stored, its
  // channel is unknown and the message is kept without a mark. This has to run before the message
  // is moved below.
  if (message.direction == MessageDirection::Inbound && message.provider_msg_id) {
    auto t = threads_.find(message.thread_id);
    // Adding a pair that is already there changes nothing; the message itself is still appended,
    // so callers ask has_seen first if they want no duplicates.
    if (t != threads_.end()) seen_.emplace(t->second.channel, *message.provider_msg_id);
  }
  // The first message of a thread creates its list.
  messages_[message.thread_id].push_back(std::move(message));
}

Task<ChannelResult<void>> InMemoryChannelStore::append_message(StoredMessage message) {
  append_message_now(std::move(message));
  co_return ChannelResult<void>();
}

Task<ChannelResult<std::vector<StoredMessage>>> InMemoryChannelStore::list_messages(std::string thread_id,
                                                                                   std::uint64_t limit) {
  std::vector<StoredMessage> out;
  {
    std::shared_lock lock(lock_);
    auto it = messages_.find(thread_id);
    if (it != messages_.end()) {
      const auto& all = it->second;
      std::size_t first = 0;
      // Picks the newest messages, still oldest first; a limit of 0 means all. With 5 stored and a
      // limit of 2, first is 3 and the last two are returned. The size test keeps the unsigned
      // subtraction from wrapping when the limit exceeds the count.
      if (limit > 0 && all.size() >= limit) first = all.size() - static_cast<std::size_t>(limit);
      out.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    }
  }
  co_return out;
}

Task<ChannelResult<std::optional<std::string>>> InMemoryChannelStore::find_by_idempotency_key(std::string thread_id,
                                                                                              std::string key) {
  std::optional<std::string> out;
  {
    std::shared_lock lock(lock_);
    auto it = messages_.find(thread_id);
    if (it != messages_.end()) {
      for (const auto& m : it->second) {
        if (m.idempotency_key && *m.idempotency_key == key) {
          // The earliest match wins. Its provider id may itself be unset, so an empty result means
          // either no match or a match without a provider id.
          out = m.provider_msg_id;
          break;
        }
      }
    }
  }
  co_return out;
}

bool InMemoryChannelStore::has_seen_now(const std::string& channel_id, const std::string& provider_msg_id) const {
  // Built before locking, so the string copies do not lengthen the time the lock is held.
  Pair key(channel_id, provider_msg_id);
  std::shared_lock lock(lock_);
  return seen_.find(key) != seen_.end();
}

// The answer holds for the moment of the call only, since a later append takes the lock anew.
Task<ChannelResult<bool>> InMemoryChannelStore::has_seen(std::string channel_id, std::string provider_msg_id) {
  co_return has_seen_now(channel_id, provider_msg_id);
}

}  // namespace kelvo::channel_core
