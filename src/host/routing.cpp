/*
 * Parses routing rules from Markdown text and answers which agent a channel and peer map to.
 * load_agents_md feeds parse_agents_md, and build_router copies the resulting rules into an
 * AgentRouter. Pins can still be added afterwards through any copy of the router, since the maps
 * are shared and guarded by their own locks.
 */
#include "host/routing.hpp"

#include <mutex>

#include "core/text.hpp"
#include "host/files.hpp"

namespace kelvo::host {

namespace {

constexpr std::string_view kArrow = "\xE2\x86\x92";  // U+2192

enum class Section { None, Defaults, ChannelPins, PeerPins };

// Headings match in any letter case. An unknown one gives None, so the lines below it are dropped
// until a known heading follows.
Section section_named(std::string_view heading) {
  std::string name = text::to_lower(text::trim(heading));
  if (name == "defaults") return Section::Defaults;
  if (name == "channel pins") return Section::ChannelPins;
  if (name == "peer pins") return Section::PeerPins;
  return Section::None;
}

}  // namespace

AgentsRoutingRules parse_agents_md(std::string_view text) {
  AgentsRoutingRules rules;
  Section section = Section::None;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    line = text::trim(line);
    if (line.empty()) continue;
    // Only second-level headings switch sections: "### notes" fails this test and leaves the
    // current section in force.
    if (line.substr(0, 3) == "## ") {
      section = section_named(line.substr(3));
      continue;
    }
    // The Unicode arrow wins wherever it stands, and "->" is sought only without it. In "a -> b →
    // c" the value is therefore "c". The width differs because U+2192 takes three bytes in UTF-8.
    std::size_t at = line.find(kArrow);
    std::size_t width = kArrow.size();
    if (at == std::string_view::npos) {
      at = line.find("->");
      width = 2;
    }
    if (at == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, at));
    std::string_view value = text::trim(line.substr(at + width));
    if (value.empty()) continue;
    switch (section) {
      // The text left of the arrow is not looked at here, and the last such line wins.
      case Section::Defaults: rules.default_agent = std::string(value); break;
      case Section::ChannelPins: rules.channel_pins.insert_or_assign(std::string(key), std::string(value)); break;
      case Section::PeerPins: {
        // The first colon splits the key: "web:a:b" means channel "web" and peer "a:b". A peer id
        // may thus hold colons, but a channel id may not. Without a colon the line is ignored.
        std::size_t colon = key.find(':');
        if (colon == std::string_view::npos) break;
        PeerKey pair{std::string(text::trim(key.substr(0, colon))), std::string(text::trim(key.substr(colon + 1)))};
        rules.peer_pins.insert_or_assign(std::move(pair), std::string(value));
        break;
      }
      case Section::None: break;
    }
  }
  return rules;
}

Result<AgentsRoutingRules> load_agents_md(const std::filesystem::path& path) {
  auto text = read_text_if_file(path);
  if (!text) return text.error();
  // Empty rules let build_router fall back to the configured default.
  if (!*text) return AgentsRoutingRules{};
  return parse_agents_md(**text);
}

AgentRouter::AgentRouter(std::optional<std::string> default_agent)
    : default_(std::move(default_agent)),
      channels_(std::make_shared<Locked<std::map<std::string, std::string, std::less<>>>>()),
      peers_(std::make_shared<Locked<std::map<PeerKey, std::string, PeerKeyLess>>>()) {}

void AgentRouter::pin_channel(std::string channel_id, std::string agent_id) const {
  std::unique_lock lock(channels_->mu);
  channels_->pins.insert_or_assign(std::move(channel_id), std::move(agent_id));
}

void AgentRouter::pin_peer(std::string channel_id, std::string peer_id, std::string agent_id) const {
  // The key is built before locking, so the exclusive lock covers just the insertion.
  PeerKey key{std::move(channel_id), std::move(peer_id)};
  std::unique_lock lock(peers_->mu);
  peers_->pins.insert_or_assign(std::move(key), std::move(agent_id));
}

// With pins (web, alice) to carol and web to bob, alice on web gets carol, zed on web gets bob,
// and zed on slack gets the default. The result is copied while the lock is held, so it does not
// depend on the map afterwards.
std::optional<std::string> AgentRouter::route(std::string_view channel_id, std::string_view peer_id) const {
  {
    std::shared_lock lock(peers_->mu);
    // PeerKeyLess compares views, so the lookup needs no temporary strings.
    auto it = peers_->pins.find(std::pair<std::string_view, std::string_view>(channel_id, peer_id));
    if (it != peers_->pins.end()) return it->second;
  }
  {
    std::shared_lock lock(channels_->mu);
    auto it = channels_->pins.find(channel_id);
    if (it != channels_->pins.end()) return it->second;
  }
  // Read without a lock because neither pin method changes it.
  return default_;
}

AgentRouter build_router(const AgentsRoutingRules& rules, std::optional<std::string> default_from_config) {
  // A default named in the rules overrides the configured one; with neither, route returns nullopt
  // for unpinned messages.
  AgentRouter router(rules.default_agent ? rules.default_agent : std::move(default_from_config));
  for (const auto& [channel, agent] : rules.channel_pins) router.pin_channel(channel, agent);
  for (const auto& [key, agent] : rules.peer_pins) router.pin_peer(key.first, key.second, agent);
  return router;
}

}  // namespace kelvo::host
