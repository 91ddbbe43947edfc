/*
 * Runs a voice conversation by feeding one event channel from either of two producers: turn(),
 * inside the caller's own push_text, or pump(), a spawned task that translates a realtime
 * session's events. Whether session_ is set, not mode_, is what the operations test to choose
 * their path. Session calls share one pattern: check for a fork, copy the slot handle, take the
 * lock, then call. events() moves the channel's receiver out to the reader.
 */
#include "tts_voice/conversation.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/spawn.hpp"

namespace kelvo::tts_voice {

namespace ce = conversation_events;
namespace rt = tts_core::realtime_events;
using runtime::mpsc::Receiver;
using runtime::mpsc::Sender;

std::string_view conversation_mode_name(ConversationMode mode) noexcept {
  return mode == ConversationMode::TurnBased ? "turn_based" : "unified_realtime";
}

std::string_view conversation_event_kind(const ConversationEvent& event) noexcept {
  // Indexed by the variant's alternative number, so the names must stay in the order of
  // ConversationEvent's alternatives: Interrupted is alternative 3 and gives "interrupted". A new
  // alternative needs its name at the same position.
  static constexpr std::string_view kNames[] = {"user_spoke", "assistant_text", "assistant_audio", "interrupted",
                                                "done"};
  return kNames[event.index()];
}

json::Value to_json(const ConversationEvent& event) {
  json::Value out{{"kind", conversation_event_kind(event)}};
  if (auto* e = std::get_if<ce::UserSpoke>(&event)) {
    out["text"] = e->text;
    out["is_final"] = e->is_final;
  } else if (auto* e = std::get_if<ce::AssistantText>(&event)) {
    out["text"] = e->text;
    out["is_final"] = e->is_final;
  } else if (auto* e = std::get_if<ce::AssistantAudio>(&event)) {
    out["chunk"] = tts_core::to_json(e->chunk);
  }
  // Interrupted and Done match no branch above and go out with "kind" alone.
  return out;
}

std::string pcm16_le(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    std::int16_t v = 0;
    // NaN compares false with both limits, so it would pass through the clamp unchanged, and
    // converting it to an integer is undefined behaviour.
    if (!std::isnan(s)) {
      const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
      // Within [-32767, 32767] after the clamp, so the truncation cannot overflow.
      v = static_cast<std::int16_t>(clamped * 32767.0f);
    }
    // Going through the unsigned type keeps the bit pattern and makes the shift below yield the
    // plain high byte, with no sign extension.
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

namespace {

SttError cancelled() { return SttError::internal("conversation operation cancelled"); }

SttError forked_away() { return SttError::transport(stt_core::made_before_fork("", "conversation")); }

// The events of a unified-realtime conversation, keeping its realtime session while they can
// still be read: once neither the stream nor the conversation is left, the session goes, and
// with it its connection.
class KeepingStream final : public tts_core::ItemStream<ConversationItem> {
 public:
  KeepingStream(ConversationStreamPtr events, std::shared_ptr<const void> session)
      : events_(std::move(events)), session_(std::move(session)) {}
  Task<std::optional<ConversationItem>> next() override { return events_->next(); }

 private:
  ConversationStreamPtr events_;
  // Held only for its lifetime. SessionSlot is private to Conversation, hence the erased type; the
  // shared_ptr still destroys the slot with its real type.
  std::shared_ptr<const void> session_;
};

// A send that finds no receiver drops the item; the caller decides whether that matters.
bool deliver(Sender<ConversationItem>& tx, ConversationItem item) { return static_cast<bool>(tx.try_send(std::move(item))); }

}  // namespace

// The receiver's slot sits behind a shared_ptr because a std::mutex cannot be moved, while a
// Conversation must be. session_ stays null here, which makes the object turn-based until
// open_unified_realtime fills it in.
Conversation::Conversation(ConversationMode mode, std::optional<TurnPart> turn,
                           std::pair<Sender<ConversationItem>, Receiver<ConversationItem>> channel)
    : turn_(std::move(turn)),
      events_rx_(std::make_shared<EventSlot>()),
      events_tx_(std::move(channel.first)),
      mode_(mode) {
  events_rx_->rx.emplace(std::move(channel.second));
}

Conversation::~Conversation() = default;

Conversation Conversation::open_turn_based(tts_core::TextToSpeechPtr tts, ConversationAgentPtr agent,
                                           ConversationOptions options) {
  return Conversation(ConversationMode::TurnBased,
                      TurnPart{std::move(options.voice_id), std::move(tts), std::move(agent)},
                      runtime::mpsc::unbounded_channel<ConversationItem>());
}

Task<SttResult<Conversation>> Conversation::open_unified_realtime(tts_core::TextToSpeechPtr tts,
                                                                  ConversationAgentPtr agent,
                                                                  ConversationOptions options) {
  tts_core::RealtimeOptions realtime;
  realtime.voice_id = std::move(options.voice_id);
  realtime.instructions = std::move(options.instructions);
  realtime.language = std::move(options.language);
  realtime.extra = std::move(options.extra);
  auto opening = tts->open_realtime(std::move(realtime));
  auto session = co_await std::move(opening);
  if (!session) co_return session.error();

  Conversation c(ConversationMode::UnifiedRealtime, std::nullopt, runtime::mpsc::unbounded_channel<ConversationItem>());
  // The slot must hold its session before the pump is spawned, since the pump reads slot->session
  // as soon as it has the lock. The pump gets its own handles and no reference to `c`, so `c` can
  // still be moved out afterwards.
  c.session_ = std::make_shared<SessionSlot>();
  c.session_->session = std::move(*session);
  auto ex = co_await boost::asio::this_coro::executor;
  c.pump_ = runtime::spawn(ex, pump(c.session_, c.events_tx_, std::move(agent)));
  co_return std::move(c);
}

Task<void> Conversation::pump(std::shared_ptr<SessionSlot> slot, Sender<ConversationItem> events,
                              ConversationAgentPtr agent) {
  tts_core::RealtimeStreamPtr stream;
  {
    auto guard = co_await slot->lock.lock();
    if (!guard) co_return;
    stream = slot->session->events();
  }
  // The lock is free again: pushes and close go on while events arrive. The session is not the
  // pump's to keep: the conversation holds it, and so does its event stream while anyone can
  // read it; once neither is left the session goes, and its event stream, and this pump, end.
  slot.reset();
  for (;;) {
    auto next = stream->next();
    auto item = co_await std::move(next);
    // The session's stream ended without a Done event; the pump stops and adds none of its own.
    if (!item) co_return;
    if (!*item) {
      (void)deliver(events, item->error());
      co_return;
    }
    auto& event = **item;
    if (auto* t = std::get_if<rt::InboundTranscript>(&event)) {
      // The text is copied here because the agent still needs it below. A failed delivery means
      // the receiver is gone, so there is no reader left to pump for. Queuing comes before asking
      // the agent, so the reader does not wait for the reply to see the transcript.
      if (!deliver(events, ConversationEvent(ce::UserSpoke{t->text, t->is_final}))) co_return;
      if (t->is_final) {
        auto reply = agent->respond(std::move(t->text));
        (void)co_await std::move(reply);  // the backend speaks for itself
      }
    } else if (auto* t = std::get_if<rt::OutboundText>(&event)) {
      if (!deliver(events, ConversationEvent(ce::AssistantText{std::move(t->text), t->is_final}))) co_return;
    } else if (auto* a = std::get_if<rt::AudioOut>(&event)) {
      if (!deliver(events, ConversationEvent(ce::AssistantAudio{std::move(a->chunk)}))) co_return;
    } else if (std::holds_alternative<rt::BargeIn>(event)) {
      (void)deliver(events, ConversationEvent(ce::Interrupted{}));
    } else if (std::holds_alternative<rt::Done>(event)) {
      (void)deliver(events, ConversationEvent(ce::Done{}));
      co_return;
    }
    // Word timings, speech-activity signals and metadata have no conversation event.
  }
}

Task<SttResult<void>> Conversation::push_audio(stt_core::Bytes audio) {
  if (!session_) co_return SttResult<void>();
  // Tested before the lock: a lock held at the moment of the fork belongs to a task of the parent,
  // which does not run here to release it.
  if (made_.forked_away()) co_return forked_away();
  // The local handle keeps the lock and session alive while this coroutine is suspended. It is
  // declared before the guard, so the guard is destroyed first and unlocks a mutex that still
  // exists.
  auto slot = session_;
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return cancelled();
  auto pushing = slot->session->push_audio(std::move(audio));
  co_return co_await std::move(pushing);
}

Task<SttResult<void>> Conversation::push_text(std::string text) {
  // Without a session turn_ is set, as turn() requires: open_turn_based supplies it, and only the
  // realtime opening passes nullopt.
  if (!session_) {
    auto turning = turn(std::move(text));
    co_return co_await std::move(turning);
  }
  if (made_.forked_away()) co_return forked_away();
  auto slot = session_;
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return cancelled();
  auto pushing = slot->session->push_text(std::move(text));
  co_return co_await std::move(pushing);
}

Task<SttResult<void>> Conversation::turn(std::string text) {
  // The handles are copied so that the turn does not depend on this object's members.
  auto part = *turn_;
  (void)deliver(events_tx_, ConversationEvent(ce::UserSpoke{text, true}));
  auto replying = part.agent->respond(text);
  auto reply = co_await std::move(replying);
  // The caller gets the error as the result, not the stream: a reader has seen user_spoke for this
  // turn and gets no done for it.
  if (!reply) co_return reply.error();
  (void)deliver(events_tx_, ConversationEvent(ce::AssistantText{*reply, true}));

  auto voice = tts_core::voice_library(part.voice_id.value_or("default"));
  // The reply can be moved now, because the assistant_text event took its own copy. If synthesis
  // fails, that text has already been queued and only the audio and done are missing.
  auto speaking = part.tts->synthesize(tts_core::text_request(std::move(*reply), std::move(voice)));
  auto audio = co_await std::move(speaking);
  if (!audio) co_return audio.error();

  tts_core::AudioChunk chunk;
  // The whole reply travels as a single chunk, so it is both the first and the last. Two samples
  // without container bytes, for instance, make one final chunk of 4 bytes.
  chunk.seq = 0;
  chunk.is_final = true;
  chunk.bytes = audio->container_bytes ? *audio->container_bytes : stt_core::Bytes::adopt(pcm16_le(audio->samples));
  (void)deliver(events_tx_, ConversationEvent(ce::AssistantAudio{std::move(chunk)}));
  (void)deliver(events_tx_, ConversationEvent(ce::Done{}));
  co_return SttResult<void>();
}

// Queues no event itself: Interrupted comes from the pump, when the session reports a BarGeIn. It
// takes the same lock as the pushes, so it waits for one that is still running.
Task<SttResult<void>> Conversation::interrupt() {
  if (!session_) co_return SttResult<void>();
  if (made_.forked_away()) co_return forked_away();
  auto slot = session_;
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return cancelled();
  auto interrupting = slot->session->interrupt();
  co_return co_await std::move(interrupting);
}

Task<void> Conversation::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second call returns at once even while the first is
  // still waiting for the lock or the session.
  closed_ = true;
  // In a forked child the session's tasks and the pump are the parent's: nothing to close here.
  if (!session_ || made_.forked_away()) co_return;
  auto slot = session_;
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return;
  auto closing = slot->session->close();
  (void)co_await std::move(closing);
}

ConversationStreamPtr Conversation::events() const {
  std::optional<Receiver<ConversationItem>> rx;
  {
    std::lock_guard lock(events_rx_->m);
    // Swapping with an empty optional takes the receiver and empties the slot in one step under
    // the mutex, so just one caller can get it.
    rx.swap(events_rx_->rx);
  }
  if (!rx) return tts_core::ended_stream<ConversationItem>();
  if (!session_) return tts_core::stream_over(std::move(*rx));
  // Only the pump feeds a unified-realtime conversation's events.
  auto fed = tts_core::stream_fed_here(std::move(*rx), made_, ConversationItem(forked_away()));
  // Shares the slot with the conversation, so the session outlives the conversation for as long as
  // this stream is held.
  return std::make_unique<KeepingStream>(std::move(fed), session_);
}

}  // namespace kelvo::tts_voice
