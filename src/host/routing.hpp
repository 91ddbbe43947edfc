#pragma once
// Routing: which agent answers a message from a peer on a channel. The rules live in the
// host's AGENTS.md as a small Markdown dialect:
//
//   ## Defaults
//   - default → ada
//   ## Channel pins
//   - slack → bob
//   ## Peer pins
//   - web:alice → carol
//
// parse_agents_md reads them (never failing: a malformed line is ignored); build_router makes
// the AgentRouter the gateway asks for every message: a peer pin first, then a channel pin,
// then the default.
//
// Locking: each pin map has its own read-write lock, taken for one lookup or one insertion
// only, never both at once; copies of a router share both maps (and copy the default).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "host/error.hpp"

namespace kelvo::host {

// Orders (channel, peer) pairs and lets them be found by a pair of views.
struct PeerKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};
using PeerKey = std::pair<std::string, std::string>;

struct AgentsRoutingRules {
  std::optional<std::string> default_agent;
  std::map<std::string, std::string, std::less<>> channel_pins;
  std::map<PeerKey, std::string, PeerKeyLess> peer_pins;

  friend bool operator==(const AgentsRoutingRules&, const AgentsRoutingRules&) = default;
};

AgentsRoutingRules parse_agents_md(std::string_view text);
// Empty rules when `path` is not a regular file; a read failure is HostError::Io.
Result<AgentsRoutingRules> load_agents_md(const std::filesystem::path& path);

class AgentRouter {
 public:
  explicit AgentRouter(std::optional<std::string> default_agent = std::nullopt);

  const std::optional<std::string>& default_agent() const noexcept { return default_; }
  // A router is a handle: pins go into the maps every copy shares, hence const.
  void pin_channel(std::string channel_id, std::string agent_id) const;
  void pin_peer(std::string channel_id, std::string peer_id, std::string agent_id) const;
  // The peer pin of (channel, peer), else the channel pin, else the default.
  std::optional<std::string> route(std::string_view channel_id, std::string_view peer_id) const;

 private:
  template <class Map>
  struct Locked {
    mutable std::shared_mutex mu;
    Map pins;
  };
  std::optional<std::string> default_;
  std::shared_ptr<Locked<std::map<std::string, std::string, std::less<>>>> channels_;
  std::shared_ptr<Locked<std::map<PeerKey, std::string, PeerKeyLess>>> peers_;
};

// The rules' default when they name one, else `default_from_config`; every pin copied in.
AgentRouter build_router(const AgentsRoutingRules& rules, std::optional<std::string> default_from_config = std::nullopt);

}  // namespace kelvo::host
