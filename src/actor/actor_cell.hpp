#pragma once
// The cell: the one task that owns an actor, reads its two queues and runs its code.
//
// Invariants:
//   - One task per actor. The handler, the hooks and the control-message handling of one actor
//     never overlap, and while the handler awaits neither queue is read: a Stop takes effect
//     after the message in hand.
//   - Reading is biased, never random: a waiting control message always goes before a waiting
//     envelope, so a queued Stop beats every queued envelope.
//   - The cell holds no lock while actor code (factory, handler, hooks, decider) runs; it takes
//     the system's registry lock, and separately its observer lock, only while stopping.
//   - A failure escaping the handler never ends the task by itself: it is logged ("handle
//     panic: {}") and the supervisor strategy resumes, restarts (within the windowed limit)
//     or stops the actor. The failed message is not retried; whatever it owned (a reply
//     channel) is released before the supervisor acts.
//   - Stopping runs post_stop, stops children, leaves the system registry, then closes both
//     queues in one step and tells every watcher once. Whatever was still queued is released
//     unprocessed: each envelope is reported as a dead letter, and a Watch that arrived too
//     late gets its Terminated notice like any other watcher. Only then is the actor value
//     released and the end announced (what ActorSystem::terminate waits for).
//   - Those steps run even when the task never reaches them (its runtime is torn down while
//     the actor waits): the cell's destructor completes them, post_stop aside.
//   - A cell that keeps finding work yields its thread every kBurst items so that busy actors
//     cannot starve the others sharing the runtime.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "actor/actor.hpp"
#include "actor/actor_context.hpp"
#include "actor/actor_ref.hpp"
#include "actor/detail/system_link.hpp"
#include "actor/mailbox.hpp"
#include "actor/supervisor.hpp"
#include "actor/type_name.hpp"
#include "runtime/task.hpp"

namespace kelvo::actor {

// The log target of every event the cell writes.
inline constexpr std::string_view kCellLogTarget = "kelvo_core::actor::actor_cell";

namespace detail {
void log_handle_panic(const ActorPath& path, const std::string& failure);
void log_max_retries(const ActorPath& path, std::size_t retries, std::uint32_t max);
void log_child_failed(const ActorPath& path, const std::string& child, const std::string& error);
void log_watched_terminated(const ActorPath& self, const ActorPath& watched);
void log_hook_failed(const ActorPath& path, std::string_view hook, const std::string& failure);
// Lets everything queued on the runtime run before the calling task goes on.
Task<void> yield_now();
// True when `wait` completed first, false when `timeout` elapsed first.
Task<bool> wait_or_time_out(Task<Wake> wait, std::chrono::steady_clock::duration timeout);
}  // namespace detail

template <class M>
class ActorCell {
 public:
  using Factory = std::function<std::unique_ptr<Actor<M>>()>;

  // How many items a cell takes in a row before it yields its thread.
  static constexpr std::size_t kBurst = 64;

  ActorCell(Factory factory, std::optional<SupervisorStrategy> strategy, ActorPath path,
            std::shared_ptr<detail::Mailbox<M>> mailbox, ActorRef<M> self, std::weak_ptr<ActorSystem> system)
      : factory_(std::move(factory)),
        strategy_(std::move(strategy)),
        mailbox_(std::move(mailbox)),
        system_(system),
        ctx_(std::move(path), std::move(self), std::move(system)),
        path_(ctx_.path_) {}
  ActorCell(const ActorCell&) = delete;
  ActorCell& operator=(const ActorCell&) = delete;
  ~ActorCell() { finish(); }

  // The task body: owns the cell, returns once the actor has stopped.
  static Task<void> run(std::unique_ptr<ActorCell> cell) { return cell->run_owned(std::move(cell)); }

  // Handles one control message; true when the cell must stop.
  Task<bool> handle_system(SystemMessage message) {
    auto& kind = message.kind();
    if (std::holds_alternative<SystemMessage::Stop>(kind)) co_return true;
    if (std::holds_alternative<SystemMessage::Restart>(kind)) {
      auto before = hook(&Actor<M>::pre_restart, "pre_restart");
      if (!co_await std::move(before)) co_return true;
      auto after = hook(&Actor<M>::post_restart, "post_restart");
      co_return !co_await std::move(after);
    }
    if (auto* t = std::get_if<SystemMessage::Terminated>(&kind)) {
      detail::log_watched_terminated(path_, t->path);
      ctx_.watching_.erase(t->path);
      auto notice = hook(&Actor<M>::on_terminated, "on_terminated");
      co_return !co_await std::move(notice);
    }
    if (auto* w = std::get_if<SystemMessage::Watch>(&kind)) {
      ctx_.add_watcher(std::move(w->watcher));
      co_return false;
    }
    if (auto* u = std::get_if<SystemMessage::Unwatch>(&kind)) {
      ctx_.remove_watcher(u->watcher);
      co_return false;
    }
    if (auto* c = std::get_if<SystemMessage::ChildFailed>(&kind)) {
      detail::log_child_failed(path_, c->child, c->error);
      co_return false;
    }
    co_return false;  // ReceiveTimeout
  }

 private:
  using Item = typename detail::Mailbox<M>::Item;

  // `self` is this cell: the frame owns it, so it lives exactly as long as the task.
  Task<void> run_owned(std::unique_ptr<ActorCell> self) {
    actor_ = build();
    if (!actor_) {
      finish();
      co_return;
    }
    auto start = hook(&Actor<M>::pre_start, "pre_start");
    if (co_await std::move(start)) {
      for (;;) {
        if (burst_ >= kBurst) {
          burst_ = 0;
          auto yielding = detail::yield_now();
          co_await std::move(yielding);
        }
        // Control messages first: see Mailbox::take.
        std::optional<Item> item = mailbox_->take();
        if (!item) {
          burst_ = 0;
          auto waiting = idle();
          if (co_await std::move(waiting)) break;
          continue;
        }
        ++burst_;
        auto handled = dispatch(std::move(*item));
        item.reset();
        if (co_await std::move(handled)) break;
      }
    }
    ctx_.stopping_ = true;
    if (actor_) {
      auto stopping = hook(&Actor<M>::post_stop, "post_stop");
      (void)co_await std::move(stopping);
    }
    finish();
  }

  // Waits for the next item, or for the receive timeout (a ReceiveTimeout); true when the
  // cell must stop.
  Task<bool> idle() {
    auto wait = detail::Mailbox<M>::wait(mailbox_);
    if (auto timeout = ctx_.receive_timeout_) {
      auto bounded = detail::wait_or_time_out(std::move(wait), *timeout);
      if (co_await std::move(bounded)) co_return false;
      auto handled = handle_system(SystemMessage::ReceiveTimeout{});
      co_return co_await std::move(handled);
    }
    detail::Wake w = co_await std::move(wait);
    // Only the task's own cancellation (its runtime going away) ends a wait without an
    // item: stop as if asked to.
    co_return static_cast<bool>(w.ec);
  }

  // Handles one item; true when the cell must stop.
  Task<bool> dispatch(Item item) {
    if (auto* sys = std::get_if<SystemMessage>(&item)) return handle_system(std::move(*sys));
    return handle_envelope(std::move(std::get<Envelope<M>>(item)));
  }

  // True when the actor must stop.
  Task<bool> handle_envelope(Envelope<M> envelope) {
    ctx_.current_sender_ = std::move(envelope.sender);
    std::exception_ptr failure;
    try {
      auto handled = actor_->handle(ctx_, std::move(envelope.message));
      co_await std::move(handled);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      ctx_.current_sender_.reset();
      co_return false;
    }
    std::string text = failure_text(failure);
    failure = nullptr;
    detail::log_handle_panic(path_, text);
    auto supervising = supervise(text);
    bool stop = co_await std::move(supervising);
    if (!stop) ctx_.current_sender_.reset();
    co_return stop;
  }

  // True when the actor must stop.
  Task<bool> supervise(const std::string& failure) {
    if (!strategy_) {
      auto restarting = restart();
      co_return !co_await std::move(restarting);
    }
    SupervisorDirective directive = SupervisorDirective::Restart;
    if (strategy_->decider) {
      try {
        directive = strategy_->decider(failure);
      } catch (...) {
        detail::log_hook_failed(path_, "decider", failure_text(std::current_exception()));
        co_return true;
      }
    }
    switch (directive) {
      case SupervisorDirective::Resume:
        co_return false;
      case SupervisorDirective::Restart:
        if (strategy_->max_retries) {
          std::size_t retries = 0;
          if (!restart_log_.admit(RestartLog::Clock::now(), *strategy_->max_retries, strategy_->within, retries)) {
            detail::log_max_retries(path_, retries, *strategy_->max_retries);
            co_return true;
          }
        }
        {
          auto restarting = restart();
          co_return !co_await std::move(restarting);
        }
      default:
        co_return true;
    }
  }

  // Rebuilds the actor from its factory; false when that failed (the cell must stop).
  Task<bool> restart() {
    auto before = hook(&Actor<M>::pre_restart, "pre_restart");
    if (!co_await std::move(before)) co_return false;
    auto fresh = build();
    if (!fresh) co_return false;
    actor_ = std::move(fresh);  // the old value is released here
    auto after = hook(&Actor<M>::post_restart, "post_restart");
    co_return co_await std::move(after);
  }

  std::unique_ptr<Actor<M>> build() {
    try {
      auto actor = factory_();
      if (!actor) detail::log_hook_failed(path_, "factory", "the factory returned no actor");
      return actor;
    } catch (...) {
      detail::log_hook_failed(path_, "factory", failure_text(std::current_exception()));
      return nullptr;
    }
  }

  // Runs one hook of the current actor; false when it failed (logged).
  Task<bool> hook(Task<void> (Actor<M>::*which)(), std::string_view name) {
    std::exception_ptr failure;
    try {
      auto call = ((*actor_).*which)();
      co_await std::move(call);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return true;
    detail::log_hook_failed(path_, name, failure_text(failure));
    co_return false;
  }

  // Everything of the stop after post_stop. Synchronous, so the destructor can finish what a
  // torn-down task could not.
  void finish() noexcept {
    if (finished_) return;
    finished_ = true;
    ctx_.stopping_ = true;
    for (auto& [name, child] : ctx_.children_) (void)child.inbox->post_system(SystemMessage::Stop{});
    ctx_.children_.clear();
    detail::leave_system(system_, path_, mailbox_.get());

    auto left = mailbox_->close();
    std::vector<AnyActorRef> watchers = std::move(ctx_.watchers_);
    ctx_.watchers_.clear();
    for (auto& message : left.system) {
      auto* w = std::get_if<SystemMessage::Watch>(&message.kind());
      if (!w) continue;
      bool known = false;
      for (const auto& existing : watchers) known = known || existing.path() == w->watcher.path();
      if (!known) watchers.push_back(std::move(w->watcher));
    }
    left.system.clear();
    for (const auto& w : watchers) (void)w.send_system(SystemMessage::Terminated{path_});
    watchers.clear();

    for (auto& envelope : left.mail) {
      std::optional<ActorPath> sender;
      if (envelope.sender) sender = envelope.sender->path();
      { Envelope<M> released = std::move(envelope); }
      detail::report_dead_letter(system_, path_, sender, type_name<M>());
    }
    left.mail.clear();

    ctx_.current_sender_.reset();
    actor_.reset();
    mailbox_->mark_finished();
  }

  Factory factory_;
  std::optional<SupervisorStrategy> strategy_;
  std::shared_ptr<detail::Mailbox<M>> mailbox_;
  std::weak_ptr<ActorSystem> system_;
  ActorContext<M> ctx_;
  const ActorPath& path_;  // the context's
  std::unique_ptr<Actor<M>> actor_;
  RestartLog restart_log_;
  std::size_t burst_ = 0;
  bool finished_ = false;
};

}  // namespace kelvo::actor
