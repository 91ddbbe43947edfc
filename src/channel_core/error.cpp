/*
 * Gives channel errors their display text and their exception form. An error holds either a detail
 * string, which display() puts behind a prefix chosen by kind, or a wrapped AgentError, whose own
 * text is used unchanged.
 */
#include "channel_core/error.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kelvo::channel_core {

ChannelError ChannelError::agent(AgentError error) {
  ChannelError e(ChannelErrc::Agent, std::string());
  // The detail stays empty for this kind; the payload lives only in agent_, which display() and
  // agent_error() read.
  e.agent_.emplace(std::move(error));
  return e;
}

std::string ChannelError::display() const {
  switch (kind_) {
    case ChannelErrc::UnknownChannel: return fmt::format("unknown channel: {}", detail_);
    case ChannelErrc::UnknownThread: return fmt::format("unknown thread: {}", detail_);
    case ChannelErrc::DuplicateChannel: return fmt::format("duplicate channel: {}", detail_);
    case ChannelErrc::Provider: return fmt::format("provider error: {}", detail_);
    case ChannelErrc::WebhookVerification: return fmt::format("webhook verification failed: {}", detail_);
    case ChannelErrc::WebhookParse: return fmt::format("webhook parse failed: {}", detail_);
    case ChannelErrc::CapabilityDisabled: return fmt::format("capability disabled on this channel: {}", detail_);
    case ChannelErrc::Unsupported: return fmt::format("unsupported operation for this provider: {}", detail_);
    case ChannelErrc::Config: return fmt::format("config error: {}", detail_);
    case ChannelErrc::Store: return fmt::format("store error: {}", detail_);
    case ChannelErrc::Transport: return fmt::format("transport error: {}", detail_);
    case ChannelErrc::Serialization: return fmt::format("serialization error: {}", detail_);
    case ChannelErrc::Agent: return agent_ ? agent_->display() : std::string();
    case ChannelErrc::Internal: return fmt::format("internal: {}", detail_);
  }
  // Reached only by a value outside the enumerators; it keeps the function from running off its
  // end.
  return fmt::format("internal: {}", detail_);
}

void throw_exception_from_error(const ChannelError& error, const boost::source_location&) {
  // Only the text survives the throw, so callers that need the kind must inspect the error before
  // calling value().
  throw std::runtime_error(error.display());
}

}  // namespace kelvo::channel_core
