/*
 * Stands in for a real agent-SDK backend in tests. One SdkScript, held by shared_ptr, is both the
 * input and the log: a test fills it in, hands it to ScriptedSdkBackend, and the sessions and
 * hanging streams made from that backend keep sharing it. Runs and session streams play back
 * copies of the scripted items, so playing them does not use up the script. Set the hang flags,
 * the gate size and the close refusal before starting work, because they are read without the
 * mutex.
 */
#pragma once
// An agent-SDK backend whose answers a test scripts: the messages of runs and session
// streams, refusals, and waits a test releases, with counts of what it was asked.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_sdk_core/backend.hpp"
#include "agent_sdk_core/mock.hpp"
#include "runtime/notify.hpp"
#include "runtime/time.hpp"

namespace kelvo::agent_sdk::testing {

struct SdkScript {
  std::mutex m;
  std::deque<StreamItem> run_items;      // every run answers these
  std::deque<StreamItem> session_items;  // every session stream answers these
  std::optional<AgentSdkError> refuse_run, refuse_open, refuse_send, refuse_close;
  // The wait is a one-hour sleep, and run() itself still succeeds; only reading from its stream
  // hangs.
  bool hang_run_stream = false;  // the first next() of a run waits forever
  bool hang_open = false;
  std::vector<QueryRequest> runs;  // what runs were given
  std::vector<std::string> sent;
  std::vector<SessionSpec> opens;  // what session openings were given
  std::atomic<int> opened{0}, closed{0};
  // With a gate set, every close waits until `gate_parties` closes have begun.
  int gate_parties = 0;
  // Never reset, so the gate serves one round: once the count is reached, later closes pass
  // straight through.
  std::atomic<int> at_gate{0};
  std::shared_ptr<runtime::Notify> gate = std::make_shared<runtime::Notify>();
  // Fulfilled when a scripted hang begins. A test can wait on its future to know that the code is
  // really stuck before it cancels or times out.
  std::promise<void> hung;
  std::atomic<bool> hung_set{false};
  int next_id = 0;

  void mark_hung() {
    // Setting a promise twice throws, and several streams or openings may hang on one script, so
    // only the first caller gets to set it.
    if (!hung_set.exchange(true)) hung.set_value();
  }
};

// `error` changes is_error alone; the subtype stays "success" either way.
inline StreamItem result_item(double cost, std::string text = "done", bool error = false) {
  ResultSummary r;
  r.subtype = "success";
  r.result = std::move(text);
  r.session_id = "sdk-session";
  r.num_turns = 1;
  r.cost_usd = cost;
  r.is_error = error;
  return AgentSdkMessage(std::move(r));
}
inline StreamItem text_item(std::string text) {
  AssistantMessage a;
  a.blocks.push_back(TextBlock{std::move(text)});
  return AgentSdkMessage(std::move(a));
}

class HangingStream final : public AgentSdkMessageStream {
 public:
  explicit HangingStream(std::shared_ptr<SdkScript> s) : s_(std::move(s)) {}
  Task<std::optional<StreamItem>> next() override {
    s_->mark_hung();
    co_await runtime::sleep(std::chrono::hours(1));
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<SdkScript> s_;
};

class ScriptedSession final : public AgentSdkBackendSession {
 public:
  ScriptedSession(std::string id, std::shared_ptr<SdkScript> s) : id_(std::move(id)), s_(std::move(s)) {}
  const std::string& session_id() const override { return id_; }
  Task<SdkResult<void>> send(std::string prompt) override {
    // Holding the lock in a coroutine works here because nothing is awaited before it is released.
    std::lock_guard lock(s_->m);
    // A refused prompt is not recorded, so `sent` lists accepted prompts only.
    if (s_->refuse_send) co_return *s_->refuse_send;
    s_->sent.push_back(std::move(prompt));
    co_return SdkResult<void>();
  }
  Task<SdkResult<MessageStreamPtr>> stream() override {
    std::deque<StreamItem> items;
    {
      std::lock_guard lock(s_->m);
      // Copied, so a second stream starts again from the first item.
      items = s_->session_items;
    }
    MessageStreamPtr p = std::make_unique<FixedMessageStream>(std::move(items));
    co_return p;
  }
  Task<SdkResult<void>> interrupt() override { co_return SdkResult<void>(); }
  Task<SdkResult<void>> set_mode(std::string) override { co_return SdkResult<void>(); }
  Task<SdkResult<void>> set_model(std::string) override { co_return SdkResult<void>(); }
  Task<SdkResult<void>> close() override {
    if (s_->gate_parties > 0) {
      // With three parties, the first two closes wait and the third sends two wake-ups, one for
      // each of them. Waiters check the count again after waking, so an early wake-up does not let
      // them through.
      if (s_->at_gate.fetch_add(1) + 1 >= s_->gate_parties) {
        for (int i = 1; i < s_->gate_parties; ++i) s_->gate->notify_one();
      }
      while (s_->at_gate.load() < s_->gate_parties) (void)co_await s_->gate->notified();
    }
    // Counted before the refusal is looked at, so a refused close still shows in `closed`.
    s_->closed.fetch_add(1);
    if (s_->refuse_close) co_return *s_->refuse_close;
    co_return SdkResult<void>();
  }

 private:
  std::string id_;
  std::shared_ptr<SdkScript> s_;
};

class ScriptedSdkBackend final : public AgentSdkBackend {
 public:
  explicit ScriptedSdkBackend(std::shared_ptr<SdkScript> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "scripted"; }
  Task<bool> is_ready() override { co_return true; }
  Task<SdkResult<MessageStreamPtr>> run(QueryRequest request) override {
    std::deque<StreamItem> items;
    {
      std::lock_guard lock(s_->m);
      if (s_->refuse_run) co_return *s_->refuse_run;
      s_->runs.push_back(request);
      items = s_->run_items;
    }
    MessageStreamPtr p;
    if (s_->hang_run_stream) {
      p = std::make_unique<HangingStream>(s_);
    } else {
      p = std::make_unique<FixedMessageStream>(std::move(items));
    }
    co_return p;
  }
  Task<SdkResult<std::unique_ptr<AgentSdkBackendSession>>> open_session(SessionSpec spec) override {
    {
      std::lock_guard lock(s_->m);
      // Recorded before any hang or refusal: `opens` holds attempts, whereas `opened` below counts
      // the sessions handed out.
      s_->opens.push_back(spec);
    }
    if (s_->hang_open) {
      s_->mark_hung();
      co_await runtime::sleep(std::chrono::hours(1));
    }
    std::string id;
    {
      std::lock_guard lock(s_->m);
      if (s_->refuse_open) co_return *s_->refuse_open;
      // Ids run sess-0, sess-1 and so on; a refused opening uses none up.
      id = "sess-" + std::to_string(s_->next_id++);
    }
    s_->opened.fetch_add(1);
    std::unique_ptr<AgentSdkBackendSession> session = std::make_unique<ScriptedSession>(std::move(id), s_);
    co_return session;
  }

 private:
  std::shared_ptr<SdkScript> s_;
};

}  // namespace kelvo::agent_sdk::testing
