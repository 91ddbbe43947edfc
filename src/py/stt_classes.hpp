#pragma once
// Class traits of the `stt`, `stt_harness` and `voice` submodules that other submodules use:
// the speech-to-text handle, audio inputs and the live session cell.
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "py/frame/class.hpp"
#include "runtime/locked_receiver.hpp"
#include "runtime/mutex.hpp"
#include "stt_core/audio_input.hpp"
#include "stt_core/stt_runtime.hpp"
#include "stt_harness/harness.hpp"
#include "stt_voice/voice_session.hpp"

namespace kelvo::py {

// `stt.SpeechToText`: one shared runtime handle.
struct SpeechToTextHandle {
  stt_core::SttRuntimePtr runtime;
};
// `stt.AudioInput`: an opaque audio input; users take copies (a Bytes copy shares its buffer).
struct AudioInputValue {
  stt_core::AudioInput input;
};
struct SttCapabilitiesValue {
  stt_core::Capabilities caps;
};
struct TranscriptValue {
  stt_core::Transcript transcript;
};
struct StreamEventValue {
  stt_core::StreamEvent event;
};

// The slot of a live session shared by `StreamingSession` and its iterators. `slot` guards
// `session`, which is null once VoiceSession.open took it. The iterators read through
// `events` (runtime/locked_receiver.hpp): reads take turns, a read cancelled as its event came
// in gives the event back, and a pending read never holds back pushes, finish, close or
// VoiceSession.open (it holds the slot only to reach the session's event stream).
struct SessionCell;

class SessionEvents {
 public:
  // A read after VoiceSession.open took the session.
  struct Consumed {};
  using Item = std::variant<stt_core::StreamItem, Consumed>;

  explicit SessionEvents(SessionCell& cell) : cell_(cell) {}
  // The next item; nothing once the session's stream has ended.
  Task<std::optional<Item>> next();

 private:
  SessionCell& cell_;
  stt_core::EventStreamPtr stream_;  // obtained by the first read
  bool ended_ = false;
};

struct SessionCell {
  SessionCell() = default;
  SessionCell(const SessionCell&) = delete;
  SessionCell& operator=(const SessionCell&) = delete;

  runtime::AsyncMutex slot;
  stt_core::StreamingSessionPtr session;
  runtime::LockedReader<SessionEvents> events{SessionEvents(*this)};
};
struct StreamingSessionHandle {
  std::shared_ptr<SessionCell> cell;
};
struct StreamEventIterHandle {
  std::shared_ptr<SessionCell> cell;
};

// The native voice session shared by `VoiceSession` and its iterators. Readers take turns
// through `events` (a read cancelled as its item came in gives the item back); close and mode
// need no lock (cancelling and the mode are thread-safe).
class VoiceEvents {
 public:
  using Item = stt_voice::VoiceItem;
  explicit VoiceEvents(stt_voice::VoiceSession& session) : session_(session) {}
  Task<std::optional<Item>> next() { return session_.next(); }

 private:
  stt_voice::VoiceSession& session_;
};

struct VoiceCell {
  explicit VoiceCell(stt_voice::VoiceSession s) : session(std::move(s)) {}
  VoiceCell(const VoiceCell&) = delete;
  VoiceCell& operator=(const VoiceCell&) = delete;
  stt_voice::VoiceSession session;
  runtime::LockedReader<VoiceEvents> events{VoiceEvents(session)};
};
struct VoiceModeValue {
  stt_voice::VoiceMode mode;
};
struct VoiceEventValue {
  stt_voice::VoiceEvent event;
};
struct VoiceSessionHandle {
  std::shared_ptr<VoiceCell> cell;
};
struct VoiceEventIterHandle {
  std::shared_ptr<VoiceCell> cell;
};

struct SttHarnessSpecValue {
  stt_harness::SttHarnessSpec spec;
};
struct SttTurnValue {
  stt_harness::SttTurn turn;
};
struct SttConversationValue {
  stt_harness::SttConversation conversation;
};
struct SttHarnessHandle {
  std::shared_ptr<stt_harness::SttHarness> harness;
};
// Reads take turns, a reader that fell behind goes on with the oldest event still kept, and
// a read cancelled as its event came in gives the event back.
using SttEventStreamState = runtime::LockedReceiver<stt_harness::SttHarnessEvent>;
struct SttEventStreamHandle {
  std::shared_ptr<SttEventStreamState> state;
};

#define KELVO_STT_CLASS(T)          \
  template <>                       \
  struct ClassTraits<T> {           \
    static ClassSpec spec();        \
  };
KELVO_STT_CLASS(SpeechToTextHandle)
KELVO_STT_CLASS(AudioInputValue)
KELVO_STT_CLASS(SttCapabilitiesValue)
KELVO_STT_CLASS(TranscriptValue)
KELVO_STT_CLASS(StreamEventValue)
KELVO_STT_CLASS(StreamingSessionHandle)
KELVO_STT_CLASS(StreamEventIterHandle)
KELVO_STT_CLASS(VoiceModeValue)
KELVO_STT_CLASS(VoiceEventValue)
KELVO_STT_CLASS(VoiceSessionHandle)
KELVO_STT_CLASS(VoiceEventIterHandle)
KELVO_STT_CLASS(SttHarnessSpecValue)
KELVO_STT_CLASS(SttTurnValue)
KELVO_STT_CLASS(SttConversationValue)
KELVO_STT_CLASS(SttHarnessHandle)
KELVO_STT_CLASS(SttEventStreamHandle)
#undef KELVO_STT_CLASS

// The audio-format names of `audio_bytes` and `open_stream(format=)`: ASCII-lowercased, then
// "wav", "mp3", "flac", "ogg", "opus", "webm", "mp4" or "m4a", "aac"; anything else raises
// ValueError "unknown audio format {quoted}".
stt_core::AudioFormat audio_format_from_name(std::string_view name);

// Raises RuntimeError with the speech error's display text.
[[noreturn]] void raise_stt_error(const stt_core::SttError& error);

// Runs `task` on the asyncio bridge's runtime and blocks the calling thread until it ends,
// as a blocking call does (py/frame/blocking.hpp): without the interpreter lock, since the
// session's slot may be held by a push that waits for its peer, and a daemon thread waiting
// with the lock held when the interpreter exits would keep the exit from ever taking it; on
// the main thread ended by Ctrl-C. Refused on a runtime thread.
template <class T>
T block_on_bridge(Task<T> task);

}  // namespace kelvo::py

#include "py/frame/asyncio.hpp"
#include "py/frame/blocking.hpp"

namespace kelvo::py {

template <class T>
T block_on_bridge(Task<T> task) {
  if (runtime::Runtime::current() != nullptr) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  auto out = run_blocking_call(bridge_runtime(), blocking_call_locals(), std::move(task));
  if (!out) raise_block_failure(out.error());
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace kelvo::py
