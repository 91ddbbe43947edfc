#pragma once
// One message of a thread as the store keeps it, in either direction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel_core/message.hpp"
#include "channel_core/provider.hpp"
#include "core/json.hpp"

namespace kelvo::channel_core {

enum class MessageDirection : std::uint8_t { Inbound, Outbound };

// "inbound" or "outbound".
std::string_view direction_name(MessageDirection direction) noexcept;

struct StoredMessage {
  std::string thread_id;
  std::string id;  // the harness's id: a bare UUID
  std::optional<std::string> provider_msg_id;
  std::optional<std::string> idempotency_key;
  MessageContent content;
  Timestamp at{};
  MessageDirection direction = MessageDirection::Inbound;

  // A fresh id and the current time.
  static StoredMessage create(std::string thread_id, MessageDirection direction, MessageContent content,
                              std::optional<std::string> provider_msg_id, std::optional<std::string> idempotency_key);

  // "thread_id", "id", "direction", "content", "at" (RFC 3339 ending in Z), and
  // "provider_msg_id" and "idempotency_key" only when present.
  json::Value to_json() const;
};

}  // namespace kelvo::channel_core
