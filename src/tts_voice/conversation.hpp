#pragma once
// A voice conversation: a text-to-speech backend joined to a conversation agent, reporting what
// happens as a stream of conversation events.
//
// Two modes, fixed at opening:
// - turn-based works with any backend: each push_text is one finalised user turn; the agent's
//   reply is synthesized and the turn reports user_spoke, assistant_text, assistant_audio and
//   done. No session, no task.
// - unified realtime opens a realtime session on a backend that transcribes and speaks by
//   itself; pushes go to the session, and a spawned pump turns the session's events into
//   conversation events, asking the agent about every final inbound transcript (its reply, or
//   its error, is discarded: the backend speaks for itself).
//
// The event channel is unbounded: producers never wait, and nothing is lost while a receiver
// exists. (A bounded channel would let a caller that reads events only between its own calls
// block push_text, and with it everyone queued behind that call, while the reader waits for
// the same caller.) The receiver is handed out once by events(); items sent before that come
// first. The stream ends when every sender is gone: the conversation's own and, in unified
// realtime mode, the pump's; closing the conversation does not end it.
//
// The conversation itself has no lock: its owner runs one operation at a time. The realtime
// session is reached only under an asynchronous lock, one call at a time; the pump holds that
// lock only while it takes the session's event stream. The session lives as long as the
// conversation or its event stream (handed out or not): when nothing is left that could push to
// it or read its events, it goes, and the pump ends with its event stream.
//
// In a child of fork() a unified-realtime conversation's pump is the parent's: its pushes and
// interrupt fail with Transport "the conversation was made before this process was forked; make
// a new one here", its event stream gives what was queued before the fork and then that error
// once, and close() does nothing more than mark it closed. A turn-based conversation has no task
// and works on.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "runtime/fork.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "tts_core/interfaces.hpp"
#include "tts_voice/agent.hpp"

namespace kelvo::tts_voice {

using stt_core::SttError;
using stt_core::SttResult;

enum class ConversationMode : std::uint8_t { TurnBased, UnifiedRealtime };
// "turn_based", "unified_realtime".
std::string_view conversation_mode_name(ConversationMode mode) noexcept;

struct ConversationOptions {
  std::optional<std::string> voice_id;
  std::optional<std::string> instructions;
  std::optional<std::string> language;
  std::optional<json::Value> extra;
};

namespace conversation_events {
struct UserSpoke {
  std::string text;
  bool is_final = false;
};
struct AssistantText {
  std::string text;
  bool is_final = false;
};
struct AssistantAudio {
  tts_core::AudioChunk chunk;
};
struct Interrupted {};
struct Done {};
}  // namespace conversation_events

using ConversationEvent =
    std::variant<conversation_events::UserSpoke, conversation_events::AssistantText, conversation_events::AssistantAudio,
                 conversation_events::Interrupted, conversation_events::Done>;
// "user_spoke", "assistant_text", "assistant_audio", "interrupted", "done".
std::string_view conversation_event_kind(const ConversationEvent& event) noexcept;
// {"kind": kind} plus the event's fields ("text" and "is_final", or "chunk" in its AudioChunk
// form).
json::Value to_json(const ConversationEvent& event);

using ConversationItem = SttResult<ConversationEvent>;
using ConversationStreamPtr = tts_core::ItemStreamPtr<ConversationItem>;

// Samples as 16-bit little-endian PCM, channels interleaved as they are: each sample clamped to
// [-1, 1], times 32767, truncated toward zero (NaN gives 0).
std::string pcm16_le(const std::vector<float>& samples);

class Conversation {
 public:
  // Keeps the two handles and the options' voice id (the other options are dropped). Never
  // fails; starts nothing.
  static Conversation open_turn_based(tts_core::TextToSpeechPtr tts, ConversationAgentPtr agent,
                                      ConversationOptions options);
  // Opens the backend's realtime session with the four options (no temperature) and spawns the
  // pump on the caller's executor. The backend's error comes back unchanged and nothing is
  // created.
  static Task<SttResult<Conversation>> open_unified_realtime(tts_core::TextToSpeechPtr tts, ConversationAgentPtr agent,
                                                             ConversationOptions options);

  Conversation(Conversation&&) noexcept = default;
  Conversation& operator=(Conversation&&) noexcept = default;
  ~Conversation();

  ConversationMode mode() const noexcept { return mode_; }
  bool closed() const noexcept { return closed_; }

  // Unified realtime: the session's push_audio under the session lock. Turn-based: nothing.
  Task<SttResult<void>> push_audio(stt_core::Bytes audio);
  // Unified realtime: the session's push_text. Turn-based: one turn. user_spoke (final), the
  // agent's reply (its error ends the turn), assistant_text (final), synthesis of the reply with
  // the library voice of the options' voice id or "default" (its error ends the turn),
  // assistant_audio (seq 0, final: the container bytes, else the samples as pcm16_le), done.
  // Events nobody can receive any more are dropped; the turn still completes.
  Task<SttResult<void>> push_text(std::string text);
  // Unified realtime: the session's interrupt. Turn-based: nothing, and no event.
  Task<SttResult<void>> interrupt();
  // The first call marks the conversation closed and, with a session, closes it (its error is
  // dropped); later calls do nothing. Pushes do not look at the mark.
  Task<void> close();
  // The event stream, once; later calls give a stream that has already ended. The stream does
  // not refer to the conversation; in unified realtime mode it keeps the session.
  ConversationStreamPtr events() const;

 private:
  struct TurnPart {
    std::optional<std::string> voice_id;
    tts_core::TextToSpeechPtr tts;
    ConversationAgentPtr agent;
  };
  struct EventSlot {
    std::mutex m;
    std::optional<runtime::mpsc::Receiver<ConversationItem>> rx;
  };
  struct SessionSlot {
    runtime::AsyncMutex lock;
    tts_core::RealtimeSessionPtr session;
  };

  Conversation(ConversationMode mode, std::optional<TurnPart> turn,
               std::pair<runtime::mpsc::Sender<ConversationItem>, runtime::mpsc::Receiver<ConversationItem>> channel);

  static Task<void> pump(std::shared_ptr<SessionSlot> slot, runtime::mpsc::Sender<ConversationItem> events,
                         ConversationAgentPtr agent);
  Task<SttResult<void>> turn(std::string text);

  std::optional<TurnPart> turn_;
  std::shared_ptr<EventSlot> events_rx_;
  runtime::mpsc::Sender<ConversationItem> events_tx_;
  std::shared_ptr<SessionSlot> session_;
  runtime::JoinHandle<void> pump_;  // never awaited, never aborted
  ConversationMode mode_;
  bool closed_ = false;
  runtime::ForkStamp made_;
};

}  // namespace kelvo::tts_voice
