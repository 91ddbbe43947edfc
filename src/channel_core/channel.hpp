#pragma once
// What a channel is to the harness: its kind, what it can carry, and the summary under which
// an attached channel is registered in the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kelvo::channel_core {

// The messaging service behind a channel. Only Memory has a provider in this system; the
// others name providers supplied from outside.
class ChannelKind {
 public:
  enum class Tag : std::uint8_t { WhatsApp, Signal, Discord, Memory, Custom };

  static ChannelKind whats_app() { return ChannelKind(Tag::WhatsApp); }
  static ChannelKind signal() { return ChannelKind(Tag::Signal); }
  static ChannelKind discord() { return ChannelKind(Tag::Discord); }
  static ChannelKind memory() { return ChannelKind(Tag::Memory); }
  static ChannelKind custom(std::string name) { return ChannelKind(Tag::Custom, std::move(name)); }

  Tag tag() const noexcept { return tag_; }
  // The name of a Custom kind (empty for the others).
  const std::string& custom_name() const noexcept { return custom_; }

  // "whats_app", "signal", "discord", "memory", or {"custom": name}.
  json::Value to_json() const;

  friend bool operator==(const ChannelKind&, const ChannelKind&) = default;

 private:
  explicit ChannelKind(Tag tag, std::string custom = {}) : tag_(tag), custom_(std::move(custom)) {}
  Tag tag_;
  std::string custom_;
};

// What a channel accepts. Only `text` and `attachments` are enforced (ensure_content_supported);
// the other four are carried and listed.
struct Capabilities {
  bool text = false;
  bool attachments = false;
  bool voice = false;
  bool reactions = false;
  bool typing = false;
  bool threads_native = false;

  static Capabilities text_only() {
    Capabilities c;
    c.text = true;
    return c;
  }
  // The six flags under their own names.
  json::Value to_json() const;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The record of one attached channel; its id is the store's key.
struct ChannelSummary {
  std::string id;
  std::optional<std::string> description;
  ChannelKind kind = ChannelKind::memory();
  json::Value config;  // null when there are no settings
  Capabilities capabilities;

  // "id", "kind", "config", "capabilities", and "description" only when present (the keys
  // come out in byte order).
  json::Value to_json() const;

  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;
};

}  // namespace kelvo::channel_core
