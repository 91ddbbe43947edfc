#pragma once
// A voice session follows one live recognition session and turns its stream events into
// voice events, in one task that owns the streaming session outright.
//
// The task delivers through a channel of 64 unread items: while it is full the task waits at
// its send and reads nothing more from the stream. Turn boundaries come only from the
// service's events (Final and UtteranceEnd); the session reads no clock. close() cancels the
// task at its next wait: the streaming session is then dropped as it is (no finish, no close)
// and no pending turn is flushed; readers still get what was buffered, then the end. Dropping
// the session without close() lets the task run on until its stream ends. In a child of fork()
// the task is the parent's: reads give what was buffered before the fork, then Transport "the
// voice session was made before this process was forked; make a new one here" once, then the
// end.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/fork.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stt_core/stt_runtime.hpp"
#include "stt_voice/voice_event.hpp"
#include "stt_voice/voice_mode.hpp"

namespace kelvo::stt_voice {

inline constexpr std::size_t kVoiceChannelCapacity = 64;

class VoiceSession {
 public:
  // Starts the session task on `executor` and returns at once. Cannot fail.
  static VoiceSession open(const boost::asio::any_io_executor& executor, stt_core::StreamingSessionPtr stream, VoiceMode mode);

  VoiceSession(VoiceSession&&) noexcept = default;
  VoiceSession& operator=(VoiceSession&&) noexcept = default;

  const VoiceMode& mode() const noexcept { return mode_; }
  // The next item, or nothing once the task has ended and every buffered item was read.
  // Cancelling it loses no item.
  Task<std::optional<VoiceItem>> next();
  // The next item if one is buffered; nothing when none is ready or the channel has ended.
  std::optional<VoiceItem> try_next();
  // Cancels the task without waiting for it; does nothing once it has ended.
  void close() const;

 private:
  VoiceSession(VoiceMode mode, runtime::mpsc::Receiver<VoiceItem> rx, runtime::JoinHandle<void> task)
      : mode_(mode), rx_(std::move(rx)), task_(std::move(task)) {}

  VoiceMode mode_;
  runtime::mpsc::Receiver<VoiceItem> rx_;
  runtime::JoinHandle<void> task_;
  runtime::ForkStamp made_;
};

// The task's body, for callers that run it themselves: reads `stream` until it ends or
// fails, sending voice events on `tx`.
Task<void> run_voice_session(stt_core::StreamingSessionPtr stream, VoiceMode mode, runtime::mpsc::Sender<VoiceItem> tx);

}  // namespace kelvo::stt_voice
