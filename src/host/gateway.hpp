#pragma once
// The gateway: the host's entry point for chat traffic. Given the channel a message arrived
// on, the peer who sent it and the text, it asks the router for the agent, makes sure that
// agent runs (HostRuntime::spawn_agent) and returns its reply, which is the chat preview.
//
//   Gateway gw(host, build_router(load_agents_md(paths.agents_md()).value(), config.default_agent));
//   auto reply = co_await gw.handle("web", "alice", "hi");   // Result<std::string>
//
// Copies share the runtime, the router's pins and the last-route map. Agents start lazily on
// their first message and are never stopped here. Because the runtime no longer hands out
// the handle of a stopped agent, a message for an agent whose actor was stopped starts a
// fresh one instead of failing forever.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "host/error.hpp"
#include "host/host_runtime.hpp"
#include "host/routing.hpp"
#include "runtime/task.hpp"

namespace kelvo::host {

class Gateway {
 public:
  Gateway(std::shared_ptr<HostRuntime> runtime, AgentRouter router);

  const std::shared_ptr<HostRuntime>& runtime() const noexcept { return runtime_; }
  const AgentRouter& router() const noexcept { return router_; }

  // Exactly the router's answer.
  std::optional<std::string> route(std::string_view channel_id, std::string_view peer_id) const;
  // The routed agent's reply, or: Gateway "no agent bound for channel={} peer={}" (nothing
  // else happens), a load or spawn error of the runtime, or the handle's reply error.
  Task<Result<std::string>> handle(std::string channel_id, std::string peer_id, std::string user_message) const;
  // The agent the conversation was last routed to by handle(), if any.
  std::optional<std::string> last_route(std::string_view channel_id, std::string_view peer_id) const;

 private:
  static Task<Result<std::string>> handle_on(Gateway self, std::string channel_id, std::string peer_id,
                                             std::string user_message);

  struct LastRoutes {
    mutable std::shared_mutex m;
    std::map<std::pair<std::string, std::string>, std::string> map;
  };

  std::shared_ptr<HostRuntime> runtime_;
  AgentRouter router_;
  std::shared_ptr<LastRoutes> last_routes_;
};

}  // namespace kelvo::host
