#pragma once
// HostRuntime: the agents of one host folder tree, running. It owns an actor system, loads an
// agent from its folder on demand and runs it as one AgentHostActor, and keeps one handle per
// running agent so that later calls (the gateway's included) reach the same actor.
//
//   auto host = HostRuntime::start(config, runtime.executor());   // system "kelvo-host-<root name>"
//   AgentHandle a = (co_await host->spawn_agent("ada")).value();  // loads agents/ada, spawns "agent-ada"
//   co_await host->reload("ada");                                 // reads the folder again
//   host->stop_agent("ada");
//   co_await host->shutdown();
//
// Starting an agent is single-flight per id: concurrent spawn_agent / reload calls for one id
// run one after the other, so a second caller gets the first one's handle instead of a name
// clash. A handle whose actor was asked to stop is no longer handed out (lookup gives none,
// spawn_agent starts a fresh actor), and a fresh start waits for a stopping predecessor of the
// same actor name to leave the system first. A different id that maps to a name still in use
// by a live actor (a.b and a_b) fails with the system's name clash.
//
// Locking: the agent map is a read-write lock held only for map operations and the
// non-blocking Stop; no lock is held while an agent is loaded from disk (on the blocking pool)
// or while actor code runs.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "actor/actor_system.hpp"
#include "host/agent_actor.hpp"
#include "host/agent_definition.hpp"
#include "host/config.hpp"
#include "host/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::host {

// "kelvo-host-{}" with the root's last component, or "default" when it has none that is text.
std::string host_system_name(const std::filesystem::path& root);
// Each ASCII letter, digit and "-" stays; every other character (a multi-byte one counts once)
// becomes "_".
std::string sanitize_actor_name(std::string_view id);
// "agent-{}" with the sanitized id.
std::string agent_actor_name(std::string_view agent_id);

class HostRuntime : public std::enable_shared_from_this<HostRuntime> {
 public:
  // A new host whose actors run on `executor`. Never fails.
  static std::shared_ptr<HostRuntime> start(HostConfig config, boost::asio::any_io_executor executor);

  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  const HostConfig& config() const noexcept { return config_; }
  const std::shared_ptr<actor::ActorSystem>& system() const noexcept { return system_; }
  AgentLoader loader() const;

  // The running agent's handle, or loads agents/<id> and starts it. Load errors pass through
  // unchanged; a name clash is ActorSystem "top-level actor name `{}` already taken".
  Task<Result<AgentHandle>> spawn_agent(std::string agent_id);
  // The handle of the running agent (none once a stop was asked for it).
  std::optional<AgentHandle> lookup(std::string_view agent_id) const;
  // Loads the agent again; a running actor gets it as a Reload (not awaited), otherwise the
  // agent is started. A load error leaves a running actor untouched.
  Task<Result<AgentHandle>> reload(std::string agent_id);
  // Removes the agent's entry and posts Stop to its actor; an unknown id does nothing.
  void stop_agent(std::string_view agent_id);
  // Stops every agent, then terminates the actor system. The runtime stays usable.
  Task<void> shutdown();

  // The number of agents in the map (stopped-but-unremoved handles included).
  std::size_t agent_count() const;

 private:
  struct Flight;
  class FlightTicket;

  HostRuntime(HostConfig config, std::shared_ptr<actor::ActorSystem> system);

  static Task<Result<AgentHandle>> spawn_on(std::shared_ptr<HostRuntime> self, std::string agent_id);
  static Task<Result<AgentHandle>> reload_on(std::shared_ptr<HostRuntime> self, std::string agent_id);
  static Task<void> shutdown_on(std::shared_ptr<HostRuntime> self);
  std::optional<AgentHandle> live_handle(std::string_view agent_id) const;
  // Called only from the coroutines above, which hold the runtime while these run.
  Task<Result<LoadedAgent>> load(std::string agent_id) const;
  Task<Result<AgentHandle>> spawn_loaded(std::string agent_id, LoadedAgent agent);
  // Drops the entry of `agent_id` if it still belongs to `life` (its actor has ended).
  void forget(const std::string& agent_id, const AgentLife* life);

  const HostConfig config_;
  const std::shared_ptr<actor::ActorSystem> system_;

  mutable std::shared_mutex agents_m_;
  std::map<std::string, AgentHandle, std::less<>> agents_;
  // Actor name -> the life of the latest actor spawned under it, to wait for a stopping one.
  std::map<std::string, std::weak_ptr<AgentLife>, std::less<>> by_actor_name_;

  std::mutex flights_m_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
};

}  // namespace kelvo::host
