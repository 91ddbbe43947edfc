#pragma once
// Probe actors and helpers of the actor tests. Probes write what they see into a journal that
// the test thread waits on; every wait is bounded so that a hang fails instead of blocking.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "actor/actor.hpp"
#include "actor/actor_context.hpp"
#include "actor/actor_system.hpp"
#include "core/log.hpp"
#include "runtime/block_on.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace kelvo::actor::testing {

using namespace std::chrono_literals;

inline runtime::Runtime& test_runtime() { return runtime::Runtime::named("kelvo-actor-test", 4); }

// Only a guard against hangs: every wait here is expected to end far sooner.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(test_runtime(), std::move(task));
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(r.value());
}

// Ends a test's system: stops every actor and waits for each to finish.
inline void terminate(const std::shared_ptr<ActorSystem>& system) {
  auto r = runtime::block_on(test_runtime(), runtime::timeout(kHangGuard, system->terminate()));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << "terminate did not finish";
}

inline std::shared_ptr<ActorSystem> make_system(std::string name = "test") {
  return ActorSystem::create(std::move(name), test_runtime().executor());
}

// What probes saw, in order; waitable from the test thread.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(m_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Waits until `entry` was added at least `n` times.
  [[nodiscard]] bool wait_for(const std::string& entry, std::size_t n = 1) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= n;
    });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The message of probe actors. Every field is optional: a plain text is recorded and kept in
// the actor's state; `hold` makes the handler wait until the test sends on it (or drops it);
// `fail` throws after recording; `reply` receives the state joined with ",".
struct ProbeMsg {
  std::string text;
  std::optional<runtime::oneshot::Receiver<int>> hold;
  std::optional<runtime::oneshot::Sender<std::string>> reply;
  bool fail = false;
  std::function<void(ActorContext<ProbeMsg>&)> act;  // runs inside the handler
};

class Probe final : public Actor<ProbeMsg> {
 public:
  static constexpr std::string_view type_name = "kelvo_test::Probe";

  Probe(std::shared_ptr<Journal> journal, int incarnation) : journal_(std::move(journal)), n_(incarnation) {}

  Task<void> handle(ActorContext<ProbeMsg>& ctx, ProbeMsg msg) override {
    journal_->add("handle:" + msg.text);
    if (msg.hold) {
      journal_->add("holding:" + msg.text);
      (void)co_await msg.hold->recv();
    }
    if (msg.act) msg.act(ctx);
    state_.push_back(msg.text);
    if (msg.fail) throw std::runtime_error(msg.text);
    if (msg.reply) (void)msg.reply->send(fmt::format("{}", fmt::join(state_, ",")));
  }
  Task<void> pre_start() override { return note("pre_start"); }
  Task<void> post_stop() override { return note("post_stop"); }
  Task<void> pre_restart() override { return note("pre_restart"); }
  Task<void> post_restart() override { return note("post_restart"); }
  Task<void> on_terminated() override { return note("on_terminated"); }

 private:
  Task<void> note(const char* hook) {
    journal_->add(fmt::format("{}#{}", hook, n_));
    co_return;
  }
  std::shared_ptr<Journal> journal_;
  int n_;
  std::vector<std::string> state_;
};

// Props whose factory journals "factory#N" for its N-th call.
inline Props<Probe> probe_props(std::shared_ptr<Journal> journal, std::optional<SupervisorStrategy> strategy = {}) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return Props<Probe>(
      [journal, calls]() {
        int n = ++*calls;
        journal->add(fmt::format("factory#{}", n));
        return std::make_unique<Probe>(journal, n);
      },
      std::move(strategy));
}

// A system with one probe actor named "probe", terminated when the test ends.
class OneProbe : public ::testing::Test {
 protected:
  void TearDown() override { terminate(system); }

  std::shared_ptr<ActorSystem> system = make_system();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  ActorRef<ProbeMsg> ref = system->spawn_top_level(probe_props(journal), "probe").value();
};

// Sends `text` with a reply channel and waits (bounded) for the answer; nothing when the reply
// channel closed unanswered.
inline std::optional<std::string> ask(const ActorRef<ProbeMsg>& ref, std::string text, bool fail = false) {
  auto [tx, rx] = runtime::oneshot::channel<std::string>();
  ProbeMsg msg;
  msg.text = std::move(text);
  msg.reply = std::move(tx);
  msg.fail = fail;
  ref.tell(std::move(msg));
  auto r = runtime::block_on(test_runtime(), runtime::timeout(kHangGuard, rx.recv()));
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << "no answer within the hang guard";
  if (!r || !*r || !**r) return std::nullopt;
  return std::move(***r);
}

inline void tell(const ActorRef<ProbeMsg>& ref, std::string text) {
  ProbeMsg msg;
  msg.text = std::move(text);
  ref.tell(std::move(msg));
}

// A message whose handler waits until the returned sender fires (or is dropped).
inline runtime::oneshot::Sender<int> tell_held(const ActorRef<ProbeMsg>& ref, std::string text) {
  auto [tx, rx] = runtime::oneshot::channel<int>();
  ProbeMsg msg;
  msg.text = std::move(text);
  msg.hold = std::move(rx);
  ref.tell(std::move(msg));
  return std::move(tx);
}

// Whether a pending reply ended without a value (bounded).
inline bool closed_unanswered(runtime::oneshot::Receiver<std::string>& rx) {
  auto r = runtime::block_on(test_runtime(), runtime::timeout(kHangGuard, rx.recv()));
  return r && *r && !**r && (**r).error() == runtime::runtime_errc::closed;
}

// Dead letters as the listener heard them: "recipient|sender|type".
class DeadLetterLog final : public DeadLetterListener {
 public:
  explicit DeadLetterLog(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void on_dead_letter(const ActorPath& recipient, const std::optional<ActorPath>& sender,
                      std::string_view message_type) override {
    journal_->add(fmt::format("dead:{}|{}|{}", recipient.to_string(), sender ? sender->to_string() : "-", message_type));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// The captured events of the cell's target, as "LEVEL message".
inline std::vector<log::Record> cell_events(const log::CaptureSink& sink) {
  std::vector<log::Record> out;
  for (auto& r : sink.records())
    if (r.target == kCellLogTarget) out.push_back(r);
  return out;
}

}  // namespace kelvo::actor::testing
