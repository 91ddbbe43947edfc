#pragma once
// What an actor type implements, and the recipe from which the runtime builds it.
//
//   struct Counter final : Actor<CounterMsg> {
//     int count = 0;
//     Task<void> handle(ActorContext<CounterMsg>& ctx, CounterMsg msg) override {
//       count += msg.step;
//       if (msg.reply) (void)msg.reply->send(count);
//       co_return;
//     }
//   };
//   Props<Counter> props([] { return std::make_unique<Counter>(); });
//
// The cell calls handle once per envelope, one at a time. A failure escaping handle (an
// exception) goes to the supervisor strategy (actor/supervisor.hpp); without one, the actor is
// rebuilt from its factory. The hooks cannot fail: one that throws anyway is logged and ends
// the actor through its normal stop.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "actor/supervisor.hpp"
#include "runtime/task.hpp"

namespace kelvo::actor {

template <class M>
class ActorContext;

template <class M>
class Actor {
 public:
  using Message = M;
  virtual ~Actor() = default;

  virtual Task<void> handle(ActorContext<M>& ctx, M message) = 0;
  // Once, right after the actor is first built.
  virtual Task<void> pre_start() { co_return; }
  // Once, as the first step of stopping.
  virtual Task<void> post_stop() { co_return; }
  // Before a restart, on the value being replaced (or kept, for a Restart control message).
  virtual Task<void> pre_restart() { co_return; }
  // After a restart, on the new value (or the kept one).
  virtual Task<void> post_restart() { co_return; }
  // After a Terminated notice of a watched actor was processed.
  virtual Task<void> on_terminated() { co_return; }
};

template <class A>
struct Props {
  using Factory = std::function<std::unique_ptr<A>()>;

  Props(Factory f, std::optional<SupervisorStrategy> strategy = std::nullopt)  // NOLINT: a factory is a recipe
      : factory(std::move(f)), supervisor_strategy(std::move(strategy)) {}

  // Called once when the actor starts and once more on every restart; each call returns a
  // fresh value. Called on the actor's own task, never while a lock is held.
  Factory factory;
  // Absent: restart after every handler failure, without limit.
  std::optional<SupervisorStrategy> supervisor_strategy;
};

}  // namespace kelvo::actor
