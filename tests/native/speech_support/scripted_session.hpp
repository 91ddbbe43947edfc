#pragma once
// A live session and a runtime whose events a test feeds by hand, and which record what they
// were asked to do. Header-only: include it from tests that link the speech core.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "stt_core/mock_runtime.hpp"
#include "stt_core/stt_runtime.hpp"

namespace kelvo::testing {

struct ScriptedLog {
  std::mutex m;
  std::vector<std::string> pushes;
  int finishes = 0;
  int closes = 0;
  int events_calls = 0;
  std::atomic<int> taken{0};  // items read from the session's stream

  std::vector<std::string> pushed() {
    std::lock_guard lock(m);
    return pushes;
  }
};

// Counts the items its reader takes.
class CountingStream final : public stt_core::EventStream {
 public:
  CountingStream(stt_core::EventStreamPtr inner, std::shared_ptr<ScriptedLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}
  Task<std::optional<stt_core::StreamItem>> next() override {
    auto item = co_await inner_->next();
    if (item) ++log_->taken;
    co_return item;
  }
  Poll poll_now() override {
    Poll p = inner_->poll_now();
    if (std::holds_alternative<stt_core::StreamItem>(p)) ++log_->taken;
    return p;
  }

 private:
  stt_core::EventStreamPtr inner_;
  std::shared_ptr<ScriptedLog> log_;
};

// Events come from `feed` (close it to end the stream). With `once`, the queue is handed out
// by the first events() call only, as remote sessions do.
class ScriptedSession final : public stt_core::StreamingSession {
 public:
  ScriptedSession(std::shared_ptr<ScriptedLog> log, stt_core::ItemReceiver rx, bool once,
                  const stt_core::Capabilities& caps = stt_core::mock_capabilities())
      : log_(std::move(log)), rx_(std::make_shared<stt_core::ItemReceiver>(std::move(rx))), once_(once), caps_(caps) {}

  const stt_core::Capabilities& capabilities() const override { return caps_; }
  Task<stt_core::SttResult<void>> push_audio(stt_core::Bytes chunk) override {
    std::lock_guard lock(log_->m);
    log_->pushes.emplace_back(chunk.view());
    co_return stt_core::SttResult<void>();
  }
  Task<stt_core::SttResult<void>> finish() override {
    std::lock_guard lock(log_->m);
    ++log_->finishes;
    co_return stt_core::SttResult<void>();
  }
  Task<stt_core::SttResult<void>> close() override {
    std::lock_guard lock(log_->m);
    ++log_->closes;
    co_return stt_core::SttResult<void>();
  }
  stt_core::EventStreamPtr events() override {
    {
      std::lock_guard lock(log_->m);
      ++log_->events_calls;
    }
    if (once_) {
      if (!rx_) return stt_core::ended_stream();
      return std::make_unique<CountingStream>(stt_core::stream_over(std::exchange(rx_, nullptr)), log_);
    }
    return std::make_unique<CountingStream>(stt_core::stream_over(rx_), log_);
  }

 private:
  std::shared_ptr<ScriptedLog> log_;
  std::shared_ptr<stt_core::ItemReceiver> rx_;
  bool once_;
  const stt_core::Capabilities& caps_;
};

// A runtime whose open_stream hands out one ScriptedSession fed through `feed()`.
class ScriptedRuntime final : public stt_core::SttRuntime {
 public:
  explicit ScriptedRuntime(bool once = false, const stt_core::Capabilities& caps = stt_core::mock_capabilities())
      : log_(std::make_shared<ScriptedLog>()), once_(once), caps_(caps) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<stt_core::StreamItem>();
    feed_ = std::make_shared<stt_core::ItemSender>(std::move(tx));
    rx_ = std::make_shared<std::optional<stt_core::ItemReceiver>>(std::move(rx));
  }

  // Queues an item for the session; reset() ends its stream.
  std::shared_ptr<stt_core::ItemSender>& feed() { return feed_; }
  const std::shared_ptr<ScriptedLog>& log() const { return log_; }
  std::optional<stt_core::StreamOptions> last_options() const {
    std::lock_guard lock(m_);
    return options_;
  }

  const stt_core::Capabilities& capabilities() const override { return caps_; }
  stt_core::SttBackendKind backend_kind() const override { return stt_core::SttBackendKind::custom("scripted"); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::LocalModel; }
  Task<stt_core::SttResult<stt_core::Transcript>> transcribe(stt_core::AudioInput, stt_core::TranscribeOptions) const override {
    co_return stt_core::SttError::unsupported("batch");
  }
  Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open_stream(stt_core::StreamOptions options) const override {
    std::optional<stt_core::ItemReceiver> rx;
    {
      std::lock_guard lock(m_);
      options_ = options;
      rx.swap(*rx_);
    }
    if (!rx) co_return stt_core::SttError::internal("scripted runtime opened twice");
    co_return stt_core::StreamingSessionPtr(std::make_unique<ScriptedSession>(log_, std::move(*rx), once_, caps_));
  }

 private:
  std::shared_ptr<ScriptedLog> log_;
  bool once_;
  const stt_core::Capabilities& caps_;
  std::shared_ptr<stt_core::ItemSender> feed_;
  std::shared_ptr<std::optional<stt_core::ItemReceiver>> rx_;
  mutable std::mutex m_;
  mutable std::optional<stt_core::StreamOptions> options_;
};

}  // namespace kelvo::testing
