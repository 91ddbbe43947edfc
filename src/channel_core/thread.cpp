/*
 * Builds threads, trims their history as entries arrive, and copies data out of live records under
 * the read lock.
 */
#include "channel_core/thread.hpp"

#include <mutex>

namespace kelvo::channel_core {

ChannelAdapter::~ChannelAdapter() = default;

ChannelThread ChannelThread::create(std::string channel, std::string peer, ThreadTarget target) {
  ChannelThread t;
  // Must come before the moves below, which empty both strings.
  t.id = thread_id_for(channel, peer);
  t.channel = std::move(channel);
  t.peer = std::move(peer);
  t.target = std::move(target);
  return t;
}

void ChannelThread::push(Role role, const MessageContent& content) {
  history.push_back(HistoryMessage{role, content.as_text()});
  // The new entry already counts: at limit 200, the 201st entry makes 201 - 200 = 1 old one go.
  // Without the zero test, limit 0 would erase everything.
  if (history_limit != 0 && history.size() > history_limit) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - history_limit));
  }
}

void ChannelThread::push_user(const MessageContent& content) { push(Role::User, content); }
void ChannelThread::push_assistant(const MessageContent& content) { push(Role::Assistant, content); }

json::Value ThreadSummary::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["channel"] = channel;
  v["peer"] = peer;
  v["target_kind"] = target_kind;
  v["history_len"] = history_len;
  return v;
}

std::string ThreadRef::id() const {
  std::shared_lock lock(record_->lock);
  return record_->thread.id;
}

ChannelThread ThreadRef::snapshot() const {
  std::shared_lock lock(record_->lock);
  // The copy is complete before the lock is released, so no writer can change it halfway.
  return record_->thread;
}

}  // namespace kelvo::channel_core
