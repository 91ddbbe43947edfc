/*
 * Makes the record of one message, giving it its own id and time at the moment of the call, and
 * turns a record into JSON.
 */
#include "channel_core/stored_message.hpp"

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace kelvo::channel_core {

std::string_view direction_name(MessageDirection direction) noexcept {
  return direction == MessageDirection::Inbound ? "inbound" : "outbound";
}

StoredMessage StoredMessage::create(std::string thread_id, MessageDirection direction, MessageContent content,
                                    std::optional<std::string> provider_msg_id,
                                    std::optional<std::string> idempotency_key) {
  StoredMessage m;
  m.thread_id = std::move(thread_id);
  m.id = uuid::new_v4();
  m.provider_msg_id = std::move(provider_msg_id);
  m.idempotency_key = std::move(idempotency_key);
  m.content = std::move(content);
  // Wall-clock time, which can be set back, so a later message may carry an earlier `at`.
  m.at = std::chrono::system_clock::now();
  m.direction = direction;
  return m;
}

json::Value StoredMessage::to_json() const {
  json::Value v = json::Value::object();
  v["thread_id"] = thread_id;
  v["id"] = id;
  v["direction"] = std::string(direction_name(direction));
  v["content"] = content.to_json();
  v["at"] = time::rfc3339(at, time::UtcSuffix::Z);
  // Tests presence, not content: an id that is present but empty is still written, and an absent
  // one leaves no null behind.
  if (provider_msg_id) v["provider_msg_id"] = *provider_msg_id;
  if (idempotency_key) v["idempotency_key"] = *idempotency_key;
  return v;
}

}  // namespace kelvo::channel_core
