#pragma once
// Conversation threads: one per (channel, peer), with a bounded plain-text history and the
// target that answers its messages.
//
// The harness keeps one shared record per live thread (SharedThread) under a read-write lock
// and hands out ThreadRefs over it; the store keeps copies. The lock is held only for a field
// access or a history append, never across a wait and never while Python runs, so a reader
// holding the interpreter lock may take it.
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "callable/callable.hpp"
#include "channel_core/error.hpp"
#include "channel_core/message.hpp"
#include "channel_core/provider.hpp"
#include "core/agent_context.hpp"
#include "core/json.hpp"
#include "runtime/task.hpp"

namespace kelvo::channel_core {

// Through an adapter a thread of target kind "harness" feeds each message to its callable.
// No adapter exists in this system; the interface is for targets built natively.
class ChannelAdapter {
 public:
  virtual ~ChannelAdapter();
  // Takes the message in.
  virtual Task<ChannelResult<void>> apply(InboundMessage message) = 0;
  // Whether the thread's callable is to be run for the message just applied.
  virtual bool wants_reply() = 0;
  // The reply for the callable's output; nothing for no reply.
  virtual std::optional<MessageContent> reply_content(const json::Value& output) = 0;
};

using AdapterPtr = std::shared_ptr<ChannelAdapter>;

// Who answers a thread: a callable, or a callable driven through an adapter ("harness").
// Copies share the handles.
struct ThreadTarget {
  callable::CallablePtr callable;
  AdapterPtr adapter;  // set for a harness target

  static ThreadTarget of_callable(callable::CallablePtr c) { return ThreadTarget{std::move(c), nullptr}; }
  static ThreadTarget of_harness(callable::CallablePtr c, AdapterPtr a) { return ThreadTarget{std::move(c), std::move(a)}; }

  bool is_harness() const noexcept { return adapter != nullptr; }
  // "harness" or "callable".
  std::string_view kind_name() const noexcept { return is_harness() ? "harness" : "callable"; }
  // The callable's label, in both kinds.
  const std::string& label() const { return callable->label(); }
};

struct ChannelThread {
  static constexpr std::size_t kDefaultHistoryLimit = 200;

  std::string id;  // thread_id_for(channel, peer)
  std::string channel;
  std::string peer;
  std::vector<HistoryMessage> history;  // oldest first
  std::size_t history_limit = kDefaultHistoryLimit;  // 0: no limit
  ThreadTarget target;

  // An empty thread of `channel` and `peer` with the default history limit.
  static ChannelThread create(std::string channel, std::string peer, ThreadTarget target);

  // Append the content's plain text as a user (assistant) entry, then drop the oldest entries
  // beyond the limit.
  void push_user(const MessageContent& content);
  void push_assistant(const MessageContent& content);

 private:
  void push(Role role, const MessageContent& content);
};

// One row of a thread listing.
struct ThreadSummary {
  std::string id;
  std::string channel;
  std::string peer;
  std::string target_kind;  // "harness" or "callable"
  std::size_t history_len = 0;

  // The five fields under their own names.
  json::Value to_json() const;
};

// The harness's live record of a thread.
struct SharedThread {
  explicit SharedThread(ChannelThread t) : thread(std::move(t)) {}
  mutable std::shared_mutex lock;
  ChannelThread thread;
};

// A shared handle on a live thread record: what it reports is always current, and it stays
// readable after the thread is closed.
class ThreadRef {
 public:
  explicit ThreadRef(std::shared_ptr<SharedThread> record) : record_(std::move(record)) {}

  std::string id() const;
  // A full copy of the record, taken under its read lock.
  ChannelThread snapshot() const;
  const std::shared_ptr<SharedThread>& record() const noexcept { return record_; }

 private:
  std::shared_ptr<SharedThread> record_;
};

}  // namespace kelvo::channel_core
