/*
 * Follows a recognition stream in a task and turns its events into voice events for a reader.
 * VoiceSession::open() creates the channel, gives the sender to run_voice_session() and keeps the
 * receiver and the task handle. In turn-based mode the latest partial text waits in `pending`
 * until a Final supersedes it, or an utterance end or the end of the stream commits it as a turn.
 */
#include "stt_voice/voice_session.hpp"

#include <boost/system/system_error.hpp>

#include "runtime/fork_receive.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::stt_voice {

using namespace voice_events;
namespace se = stt_core::stream_events;

namespace {

// A send whose reader has gone is ignored; a cancelled one unwinds the task.
Task<void> deliver(runtime::mpsc::Sender<VoiceItem>& tx, VoiceItem item) {
  auto r = co_await tx.send(std::move(item));
  // Once the reader has gone, the session loop therefore goes on reading the stream until it ends.
  // Any other send error is thrown through run_voice_session().
  if (!r && r.error() != runtime::runtime_errc::closed) throw boost::system::system_error(r.error());
}

UserTurn pending_turn(std::string text) {
  // The text is copied into the segment before the next line moves it away. A partial brings no
  // segment of its own, so the other fields are zero or empty.
  stt_core::TranscriptSegment segment{text, 0, 0, {}, std::nullopt, std::nullopt};
  return UserTurn{std::move(text), std::move(segment)};
}

}  // namespace

Task<void> run_voice_session(stt_core::StreamingSessionPtr stream, VoiceMode mode, runtime::mpsc::Sender<VoiceItem> tx) {
  stt_core::EventStreamPtr events = stream->events();
  std::optional<std::string> pending;
  const bool turn_based = !mode.is_live();
  for (;;) {
    std::optional<stt_core::StreamItem> item = co_await events->next();
    if (!item) break;
    if (!*item) {
      // The reader gets the stream's error as an item. Leaving the loop still reaches the flush
      // below, so a held partial follows the error as a turn.
      VoiceItem failure(boost::system::in_place_error, std::move(*item).error());
      co_await deliver(tx, std::move(failure));
      break;
    }
    stt_core::StreamEvent& event = **item;
    // Every item is named before it is awaited on: the compiler destroys aggregate
    // temporaries inside a co_await expression twice.
    if (auto* p = std::get_if<se::Partial>(&event)) {
      // Words go out in both modes, ahead of the partial's text.
      for (auto& w : p->words) {
        VoiceItem word = VoiceEvent(InterimWord{w});
        co_await deliver(tx, std::move(word));
      }
      if (turn_based) {
        // Replaces the held text and does not append: "hel" followed by "hello" leaves "hello".
        pending = p->text;
      } else {
        VoiceItem partial = VoiceEvent(PartialTranscript{p->text});
        co_await deliver(tx, std::move(partial));
      }
    } else if (auto* f = std::get_if<se::Final>(&event)) {
      // The Final carries the turn's text itself; a partial kept here would be committed as a
      // second turn at the next utterance end.
      pending.reset();
      std::string text = f->segment.text;
      VoiceItem turn = VoiceEvent(UserTurn{std::move(text), std::move(f->segment)});
      co_await deliver(tx, std::move(turn));
    } else if (auto* t = std::get_if<se::SpeakerTurn>(&event)) {
      VoiceItem change = VoiceEvent(SpeakerChange{t->speaker});
      co_await deliver(tx, std::move(change));
    } else if (std::holds_alternative<se::UtteranceEnd>(event)) {
      // Emptied as it is taken, so the flush after the loop cannot send it again. With
      // turn_based(800), a partial "hello" and then an utterance end give the turn "hello" and a
      // silence of 800 ms. If a Final came in between, nothing is pending and only a silence of 0
      // follows.
      std::optional<std::string> taken = std::exchange(pending, std::nullopt);
      if (turn_based && taken) {
        VoiceItem turn = VoiceEvent(pending_turn(std::move(*taken)));
        co_await deliver(tx, std::move(turn));
        VoiceItem silence = VoiceEvent(SilenceDetected{mode.silence_ms});
        co_await deliver(tx, std::move(silence));
      } else {
        VoiceItem silence = VoiceEvent(SilenceDetected{0});
        co_await deliver(tx, std::move(silence));
      }
    }
    // Metadata is not passed on.
  }
  // The stream ended or failed with no utterance end after the last partial; its text becomes a
  // turn without a silence notice.
  if (turn_based && pending) {
    VoiceItem turn = VoiceEvent(pending_turn(std::move(*pending)));
    co_await deliver(tx, std::move(turn));
  }
  // The stream, the session and the sender go with the frame; the channel then closes.
}

VoiceSession VoiceSession::open(const boost::asio::any_io_executor& executor, stt_core::StreamingSessionPtr stream, VoiceMode mode) {
  auto [tx, rx] = runtime::mpsc::channel<VoiceItem>(kVoiceChannelCapacity);
  // The stream and the sender move into the task's frame, so the channel closes when the task is
  // done.
  auto task = runtime::spawn(executor, run_voice_session(std::move(stream), mode, std::move(tx)));
  return VoiceSession(mode, std::move(rx), std::move(task));
}

Task<std::optional<VoiceItem>> VoiceSession::next() {
  return runtime::next_unless_forked(made_, rx_, [] {
    return VoiceItem(boost::system::in_place_error,
                     stt_core::SttError::transport(stt_core::made_before_fork("", "voice session")));
  });
}

std::optional<VoiceItem> VoiceSession::try_next() {
  auto got = rx_.try_recv();
  // An empty channel and an ended one look the same here; next() waits, so there nothing means the
  // end.
  if (!got) return std::nullopt;
  return std::move(*got);
}

void VoiceSession::close() const {
  if (made_.forked_away()) return;  // the task is the parent's
  task_.abort();
}

}  // namespace kelvo::stt_voice
