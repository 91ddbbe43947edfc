#pragma once
// The speech-to-text harness: it drives one recording through a live streaming session of a
// runtime and folds what the session reports into a conversation of committed, speaker-labelled
// turns, publishing harness events on a broadcast channel (512 kept) and one
// harness_iteration trace event per loop iteration on its own bus.
//
// A run has two halves: the session actor, a task that owns the streaming session and the audio
// source, pushes 100 ms chunks and forwards what the session reports; and the run itself, which
// asks its termination strategy, lets its loop strategy take the next burst of items and records
// each iteration. The actor keeps one event stream of the session for the whole run (sessions
// that hand their queue out once deliver everything), collects what is ready after each push
// without waiting, and after finish() drains until 150 ms pass without an item.
//
// A harness runs once: the first run takes its audio, later runs fail with Config "audio
// source already consumed by a previous run()".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_bus.hpp"
#include "core/semver.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task.hpp"
#include "stt_core/stt_runtime.hpp"
#include "stt_harness/audio_source.hpp"
#include "stt_harness/loop_step.hpp"

namespace kelvo::stt_harness {

inline constexpr std::size_t kHarnessEventCapacity = 512;

struct SttHarnessSpec {
  std::string id;
  semver::Version version;
  DiarizationPolicy diarization = DiarizationPolicy::backend();
  stt_voice::VoiceMode voice_mode = stt_voice::VoiceMode::turn_based(800);
  stt_core::StreamOptions stream_options;
  std::uint32_t remaining_tokens = 0;
};

struct HistoryEntry {
  std::string label;
  std::uint64_t iteration = 0;
  std::int64_t timestamp_ms = 0;
};

struct SttRunState {
  std::vector<HistoryEntry> history;
  SttConversation conversation;
  std::uint64_t iteration = 0;
  std::uint32_t remaining_tokens = 0;
  bool done = false;
};

class SttTerminationStrategy {
 public:
  virtual ~SttTerminationStrategy() = default;
  // A reason to stop before the next iteration, or nothing.
  virtual std::optional<std::string> should_terminate(const SttRunState& state) = 0;
};

class NeverTerminate final : public SttTerminationStrategy {
 public:
  std::optional<std::string> should_terminate(const SttRunState&) override { return std::nullopt; }
};

class SttHarness {
 public:
  SttHarness(SttHarnessSpec spec, stt_core::SttRuntimePtr runtime, stt_core::AudioInput audio,
             std::unique_ptr<SttLoopStrategy> loop, std::unique_ptr<SttTerminationStrategy> termination);

  const SttHarnessSpec& spec() const noexcept { return spec_; }
  // A handle on the harness's trace bus (copies share its subscribers).
  EventBus event_bus() const { return bus_; }
  // A receiver of every event published from now on.
  runtime::broadcast::Receiver<SttHarnessEvent> subscribe() const { return events_.subscribe(); }

  // The task holds `self` for its whole run.
  static Task<HarnessResult<SttConversation>> run(std::shared_ptr<SttHarness> self);

 private:
  SttHarnessSpec spec_;
  stt_core::SttRuntimePtr runtime_;
  std::unique_ptr<SttLoopStrategy> loop_;
  std::unique_ptr<SttTerminationStrategy> termination_;
  EventBus bus_;
  EventSender events_;
  std::mutex audio_mutex_;
  std::optional<stt_core::AudioInput> audio_;
};

// What spawning a session actor leaves the run.
struct SessionActorHandle {
  ItemReceiver items;
  std::shared_ptr<std::atomic<bool>> stop;
  runtime::JoinHandle<void> task;
  std::optional<TapReceiver> tap;
};

// Spawns the actor on `executor`.
SessionActorHandle spawn_session_actor(const boost::asio::any_io_executor& executor, stt_core::StreamingSessionPtr session,
                                       AudioSourcePtr source, bool layered);

inline constexpr std::string_view kNoBackendDiarization =
    "backend diarization requested, but the backend reports DiarizationSupport::None \xe2\x80\x94 turns will have no speaker";
inline constexpr std::string_view kAlreadyDiarizes = "layered diarization requested, but the backend already diarizes";

// Publishes the warning that the policy and the backend's support call for, if any.
void check_diarization_support(const DiarizationContext& context, EventSender& events);

}  // namespace kelvo::stt_harness
