#pragma once
// One running agent of a host is one AgentHostActor: an actor whose whole state is the agent's
// LoadedAgent. It answers Identify, Status and Preview one at a time, in mailbox order, and
// swaps in a freshly loaded agent on Reload. It calls no model: its reply is the chat preview.
//
//   AgentHandle handle = (co_await runtime->spawn_agent("ada")).value();
//   auto text = co_await handle.preview("hi");   // "[Ada | model=m1 | ...]\nuser: hi"
//   handle.stop();                               // later queries: "agent ada dropped before reply"
//
// Restarts: a handler failure rebuilds the actor from its factory. The factory builds from the
// latest agent the actor accepted (AgentSource), never from the one it was first spawned with,
// so a restart does not undo a Reload.
//
// Ends: every spawn carries an AgentLife shared by all copies of its handle. It records a stop
// request (any copy's stop(), the runtime's stop_agent and shutdown) and, once the actor's
// cell has finished, that the actor has ended — at which point its name is free again in the
// actor system. The runtime uses both to stop handing out the handle of a stopped agent.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actor/actor.hpp"
#include "actor/actor_context.hpp"
#include "actor/actor_ref.hpp"
#include "host/agent_definition.hpp"
#include "host/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace kelvo::host {

struct IdentitySnapshot {
  std::string agent_id;
  std::string model;
  std::optional<std::string> persona_identity;

  friend bool operator==(const IdentitySnapshot&, const IdentitySnapshot&) = default;
};

// Counts are 64-bit whatever the platform's size type, so they never wrap on the way out.
struct StatusSnapshot {
  std::string agent_id;
  std::string model;
  std::optional<std::string> persona_identity;
  std::uint64_t rules_count = 0;
  std::uint64_t memory_facts_count = 0;
  // Bytes of the UTF-8 profile, untrimmed.
  std::uint64_t user_profile_len = 0;
  std::uint64_t skills_count = 0;

  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

IdentitySnapshot identity_of(const LoadedAgent& agent);
StatusSnapshot status_of(const LoadedAgent& agent);

struct AgentHostMsg {
  static constexpr std::string_view type_name = "kelvo_agents_host::actor::AgentHostMsg";

  struct Identify {
    runtime::oneshot::Sender<IdentitySnapshot> reply;
  };
  struct Status {
    runtime::oneshot::Sender<StatusSnapshot> reply;
  };
  struct Preview {
    std::string user_message;
    runtime::oneshot::Sender<std::string> reply;
  };
  // Boxed: a LoadedAgent is large and mailbox slots are sized by the largest message.
  struct Reload {
    std::unique_ptr<LoadedAgent> agent;
  };

  std::variant<Identify, Status, Preview, Reload> body;
};

// The agent a (re)built actor starts from: the spawned one, then whatever Reload brought.
// Shared by the actor and its factory; written only by the actor's handler.
class AgentSource {
 public:
  explicit AgentSource(LoadedAgent agent) : latest_(std::move(agent)) {}
  LoadedAgent latest() const;
  void replace(LoadedAgent agent);

 private:
  mutable std::mutex m_;
  LoadedAgent latest_;
};

// The life of one spawned agent actor (see the header comment).
class AgentLife {
 public:
  void request_stop() noexcept;
  bool stop_requested() const noexcept;
  bool ended() const;
  // Completes once the actor has ended (at once if it has).
  Task<void> wait_ended();
  // Called once, by whoever drops the last hold of the actor's cell.
  void mark_ended();

 private:
  mutable std::mutex m_;
  bool stop_requested_ = false;
  bool ended_ = false;
  std::vector<runtime::oneshot::Sender<bool>> waiters_;
};

class AgentHostActor final : public actor::Actor<AgentHostMsg> {
 public:
  static constexpr std::string_view type_name = "kelvo_agents_host::actor::AgentHostActor";

  // `source`, when given, learns of every Reload so that a rebuilt actor starts from it.
  explicit AgentHostActor(LoadedAgent agent, std::shared_ptr<AgentSource> source = nullptr);

  Task<void> handle(actor::ActorContext<AgentHostMsg>& ctx, AgentHostMsg message) override;
  const LoadedAgent& agent() const noexcept { return agent_; }

  // The recipe for an actor of `source`'s agent, without supervisor strategy (any handler
  // failure restarts it). `on_end` runs once when the actor's cell is gone, which is after
  // the actor has left the system's registry.
  static actor::Props<AgentHostActor> props(std::shared_ptr<AgentSource> source, std::function<void()> on_end = {});

 private:
  LoadedAgent agent_;
  std::shared_ptr<AgentSource> source_;
};

// Copies refer to the same actor. The text form is the agent id.
class AgentHandle {
 public:
  AgentHandle(std::string agent_id, actor::ActorRef<AgentHostMsg> ref, std::shared_ptr<AgentLife> life = nullptr);

  const std::string& agent_id() const noexcept { return agent_id_; }
  const std::string& to_string() const noexcept { return agent_id_; }
  const actor::ActorRef<AgentHostMsg>& actor_ref() const noexcept { return ref_; }
  const std::shared_ptr<AgentLife>& life() const noexcept { return life_; }

  // Each fails only with "agent {} dropped before reply" (ActorSystem) when no answer comes:
  // the actor stopped, failed on the request, or had ended before it was sent.
  Task<Result<IdentitySnapshot>> identify() const;
  Task<Result<StatusSnapshot>> status() const;
  Task<Result<std::string>> preview(std::string user_message) const;
  // Posts Stop and returns at once; harmless when repeated.
  void stop() const;
  bool stop_requested() const noexcept { return life_->stop_requested(); }

 private:
  template <class T, class Make>
  static Task<Result<T>> ask(AgentHandle self, Make make);
  HostError dropped() const;

  std::string agent_id_;
  actor::ActorRef<AgentHostMsg> ref_;
  std::shared_ptr<AgentLife> life_;
};

}  // namespace kelvo::host
