#pragma once
// The error of every channel operation: providers, stores and the harness answer with a
// ChannelResult. Each variant has one fixed display text, which is what the Python face shows
// as the message of the RuntimeError it raises.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::channel_core {

// In declaration order.
enum class ChannelErrc : std::uint8_t {
  UnknownChannel,       // "unknown channel: {}"
  UnknownThread,        // "unknown thread: {}"
  DuplicateChannel,     // "duplicate channel: {}"
  Provider,             // "provider error: {}"
  WebhookVerification,  // "webhook verification failed: {}"
  WebhookParse,         // "webhook parse failed: {}"
  CapabilityDisabled,   // "capability disabled on this channel: {}" ("text" or "attachments")
  Unsupported,          // "unsupported operation for this provider: {}" (the operation)
  Config,               // "config error: {}"
  Store,                // "store error: {}"
  Transport,            // "transport error: {}"
  Serialization,        // "serialization error: {}" with the JSON error's own text
  Agent,                // the AgentError's own display text, no prefix
  Internal,             // "internal: {}"
};

class ChannelError {
 public:
  static ChannelError unknown_channel(std::string channel_id) { return {ChannelErrc::UnknownChannel, std::move(channel_id)}; }
  static ChannelError unknown_thread(std::string thread_id) { return {ChannelErrc::UnknownThread, std::move(thread_id)}; }
  static ChannelError duplicate_channel(std::string channel_id) {
    return {ChannelErrc::DuplicateChannel, std::move(channel_id)};
  }
  static ChannelError provider(std::string message) { return {ChannelErrc::Provider, std::move(message)}; }
  static ChannelError webhook_verification(std::string message) {
    return {ChannelErrc::WebhookVerification, std::move(message)};
  }
  static ChannelError webhook_parse(std::string message) { return {ChannelErrc::WebhookParse, std::move(message)}; }
  static ChannelError capability_disabled(std::string_view capability) {
    return {ChannelErrc::CapabilityDisabled, std::string(capability)};
  }
  static ChannelError unsupported(std::string_view operation) {
    return {ChannelErrc::Unsupported, std::string(operation)};
  }
  static ChannelError config(std::string message) { return {ChannelErrc::Config, std::move(message)}; }
  static ChannelError store(std::string message) { return {ChannelErrc::Store, std::move(message)}; }
  static ChannelError transport(std::string message) { return {ChannelErrc::Transport, std::move(message)}; }
  static ChannelError serialization(const json::ParseError& error) {
    return {ChannelErrc::Serialization, error.to_string()};
  }
  static ChannelError agent(AgentError error);
  static ChannelError internal(std::string message) { return {ChannelErrc::Internal, std::move(message)}; }

  // What result<T, ChannelError>::error() answers for a success.
  ChannelError() = default;

  ChannelErrc kind() const noexcept { return kind_; }
  // The payload text (empty for Agent, whose error is agent_error()).
  const std::string& detail() const noexcept { return detail_; }
  const AgentError* agent_error() const noexcept { return agent_ ? &*agent_ : nullptr; }
  std::string display() const;

  friend bool operator==(const ChannelError& a, const ChannelError& b) noexcept {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.agent_ == b.agent_;
  }

 private:
  ChannelError(ChannelErrc kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ChannelErrc kind_ = ChannelErrc::Internal;
  std::string detail_;
  std::optional<AgentError> agent_;
};

template <class T = void>
using ChannelResult = boost::system::result<T, ChannelError>;

// Found by ADL from ChannelResult<T>::value(); throws std::runtime_error with the display text.
[[noreturn]] void throw_exception_from_error(const ChannelError& error, const boost::source_location& loc);

}  // namespace kelvo::channel_core
