/*
 * Builds thread ids and gives providers without webhooks their default answers: an Unsupported
 * error naming the operation, whatever the request holds.
 */
#include "channel_core/provider.hpp"

namespace kelvo::channel_core {

std::string thread_id_for(std::string_view channel_id, std::string_view peer) {
  std::string id;
  // Room for both parts and the '#', so the appends need not reallocate.
  id.reserve(channel_id.size() + 1 + peer.size());
  id.append(channel_id);
  id += '#';
  id.append(peer);
  return id;
}

ChannelProvider::~ChannelProvider() = default;

ChannelResult<void> ChannelProvider::verify_webhook(const WebhookRequest&) const {
  return ChannelError::unsupported("verify_webhook");
}

ChannelResult<std::vector<InboundMessage>> ChannelProvider::parse_webhook(const WebhookRequest&) const {
  return ChannelError::unsupported("parse_webhook");
}

}  // namespace kelvo::channel_core
