#include "host/gateway.hpp"

#include <fmt/format.h>

namespace kelvo::host {

Gateway::Gateway(std::shared_ptr<HostRuntime> runtime, AgentRouter router)
    : runtime_(std::move(runtime)), router_(std::move(router)), last_routes_(std::make_shared<LastRoutes>()) {}

std::optional<std::string> Gateway::route(std::string_view channel_id, std::string_view peer_id) const {
  return router_.route(channel_id, peer_id);
}

std::optional<std::string> Gateway::last_route(std::string_view channel_id, std::string_view peer_id) const {
  std::shared_lock lock(last_routes_->m);
  auto it = last_routes_->map.find({std::string(channel_id), std::string(peer_id)});
  if (it == last_routes_->map.end()) return std::nullopt;
  return it->second;
}

Task<Result<std::string>> Gateway::handle(std::string channel_id, std::string peer_id,
                                          std::string user_message) const {
  return handle_on(*this, std::move(channel_id), std::move(peer_id), std::move(user_message));
}

// `self` is a copy (sharing the runtime, the pins and the last routes): the task must not
// depend on the gateway object it came from.
Task<Result<std::string>> Gateway::handle_on(Gateway self, std::string channel_id, std::string peer_id,
                                             std::string user_message) {
  auto& runtime = self.runtime_;
  auto& last_routes = self.last_routes_;
  std::optional<std::string> agent_id = self.router_.route(channel_id, peer_id);
  if (!agent_id) {
    co_return HostError::message(HostErrorKind::Gateway,
                                 fmt::format("no agent bound for channel={} peer={}", channel_id, peer_id));
  }
  {
    std::unique_lock lock(last_routes->m);
    last_routes->map.insert_or_assign({std::move(channel_id), std::move(peer_id)}, *agent_id);
  }
  auto spawning = runtime->spawn_agent(std::move(*agent_id));
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return spawned.error();
  AgentHandle handle = std::move(*spawned);
  std::string agent = handle.agent_id();
  auto asking = handle.preview(user_message);
  auto reply = co_await std::move(asking);
  // The actor was stopped between the start and the request: the next start gives a fresh
  // actor (the runtime no longer hands out a stopped one), so ask that one, once.
  if (!reply && handle.stop_requested()) {
    auto respawning = runtime->spawn_agent(std::move(agent));
    auto again = co_await std::move(respawning);
    if (!again) co_return again.error();
    AgentHandle fresh = std::move(*again);
    auto asking_again = fresh.preview(std::move(user_message));
    co_return co_await std::move(asking_again);
  }
  co_return reply;
}

}  // namespace kelvo::host
