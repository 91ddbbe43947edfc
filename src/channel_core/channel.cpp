/*
 * Turns channel descriptions into JSON, with the summary nesting the forms of its kind and
 * capabilities.
 */
#include "channel_core/channel.hpp"

namespace kelvo::channel_core {

json::Value ChannelKind::to_json() const {
  switch (tag_) {
    case Tag::WhatsApp: return "whats_app";
    case Tag::Signal: return "signal";
    case Tag::Discord: return "discord";
    case Tag::Memory: return "memory";
    // Leaves the switch because a custom kind needs an object to carry its name, where the others
    // are plain strings.
    case Tag::Custom: break;
  }
  json::Value v = json::Value::object();
  v["custom"] = custom_;
  return v;
}

json::Value Capabilities::to_json() const {
  json::Value v = json::Value::object();
  v["text"] = text;
  v["attachments"] = attachments;
  v["voice"] = voice;
  v["reactions"] = reactions;
  v["typing"] = typing;
  v["threads_native"] = threads_native;
  return v;
}

json::Value ChannelSummary::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["kind"] = kind.to_json();
  // Written even when null, unlike the description, which is left out when absent.
  v["config"] = config;
  v["capabilities"] = capabilities.to_json();
  if (description) v["description"] = *description;
  return v;
}

}  // namespace kelvo::channel_core
