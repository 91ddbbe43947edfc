/*
 * Turns bursts of recognition items into conversation turns and events. A step waits for one item,
 * sweeps up those already waiting and applies them in order: a partial overwrites the pending
 * turn, a final segment commits a turn and clears the pending one, and an utterance end commits
 * what is still pending. Under the layered policy a final segment first draws the tapped samples
 * into a buffer and has the diarizer name its speaker. The conversation and the diarization
 * context carry state between steps, so the steps of a run must not overlap.
 */
#include "stt_harness/loop_step.hpp"

#include <algorithm>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/format.hpp"
#include "stt_diarize_sherpa/mock_diarizer.hpp"

namespace kelvo::stt_harness {

namespace se = stt_core::stream_events;
using stt_core::TranscriptSegment;

DiarizationPolicy DiarizationPolicy::layered_mock() {
  return layered(stt_diarize_sherpa::MockDiarizer::layered_default());
}

std::string_view DiarizationPolicy::started_name() const noexcept {
  switch (kind) {
    case Kind::Off: return "off";
    case Kind::Backend: return "backend";
    case Kind::LayeredMock: return "layered";
  }
  return "backend";
}

boost::system::result<DiarizationPolicy, PolicyError> parse_diarization_policy(std::string_view text) {
  if (text == "off") return DiarizationPolicy::off();
  if (text == "backend") return DiarizationPolicy::backend();
  if (text == "layered_mock") return DiarizationPolicy::layered_mock();
  return boost::system::result<DiarizationPolicy, PolicyError>(
      boost::system::in_place_error,
      PolicyError(fmt::format("unknown diarization policy {}; expected off|backend|layered_mock", text::debug_quote(text)), 0));
}

void throw_exception_from_error(const PolicyError& e, const boost::source_location&) { throw std::invalid_argument(e.message); }

namespace {
// The total never shrinks: at 3.0 s, an end of 2500 ms leaves 3.0 and one of 4200 ms gives 4.2.
float max_secs(float current, std::uint32_t ms) { return std::max(current, static_cast<float>(ms) / 1000.0f); }
}  // namespace

SttTurn commit_turn(SttConversation& c, const TranscriptSegment& segment) {
  c.total_audio_secs = max_secs(c.total_audio_secs, segment.end_ms);
  TurnSpeaker speaker = TurnSpeaker::unknown();
  if (segment.speaker) {
    speaker = TurnSpeaker::diarized(*segment.speaker);
  } else if (c.current_speaker) {
    speaker = TurnSpeaker::diarized(*c.current_speaker);
  }
  // The index is the number of turns before the push, so turns count 0, 1, 2 in commit order.
  SttTurn turn{c.turns.size(), std::move(speaker), segment.text, segment.start_ms, segment.end_ms, segment.words,
               segment.confidence, TurnState::Final};
  // The final segment replaces the partial text. Left in place, it would be committed a second
  // time at the next utterance end.
  c.pending.reset();
  c.turns.push_back(turn);
  return turn;
}

std::optional<SttTurn> flush_pending_turn(SttConversation& c, std::uint32_t at_ms) {
  if (!c.pending) return std::nullopt;
  PendingTurn p = std::move(*c.pending);
  c.pending.reset();
  // The utterance may end after its last partial: with a partial up to 1800 ms and at_ms 2400, the
  // total reaches at least 2.4 s while the turn itself still ends at 1800.
  c.total_audio_secs = max_secs(c.total_audio_secs, std::max(at_ms, p.end_ms));
  TurnSpeaker speaker = c.current_speaker ? TurnSpeaker::diarized(*c.current_speaker) : TurnSpeaker::unknown();
  // A partial brings no confidence, so the turn has none.
  SttTurn turn{c.turns.size(), std::move(speaker), std::move(p.text), p.start_ms, p.end_ms, std::move(p.words),
               std::nullopt, TurnState::Final};
  c.turns.push_back(turn);
  return turn;
}

void assign_speaker_by_overlap(TranscriptSegment& segment, const std::vector<stt_core::DiarizationSpan>& spans,
                               std::uint32_t buffered_ms) {
  if (spans.empty()) return;
  const std::uint32_t start = segment.start_ms;
  const std::uint32_t end = segment.end_ms;
  const bool timed = end > start;
  // With nothing buffered the window is still 1 ms long, so a span that starts at 0 can overlap
  // it.
  const std::uint32_t window_end = std::max<std::uint32_t>(buffered_ms, 1);
  std::optional<std::size_t> best;
  std::uint32_t best_overlap = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& span = spans[i];
    // Clips the span to the segment. A segment from 2000 to 4000 meets spans 0-2500 and 2500-5000
    // for 500 and 1500 ms, so the second span's speaker wins.
    const std::uint32_t lo = timed ? std::max(span.start_ms, start) : span.start_ms;
    const std::uint32_t hi = timed ? std::min(span.end_ms, end) : std::min(span.end_ms, window_end);
    // Tested before the subtraction because both are unsigned: for a span outside the window hi -
    // lo would wrap to a huge overlap and win.
    if (hi <= lo) continue;
    const std::uint32_t overlap = hi - lo;
    if (!best || overlap > best_overlap) {
      best = i;
      best_overlap = overlap;
    }
  }
  const std::uint8_t id = spans[best.value_or(0)].speaker_id;
  segment.speaker = stt_core::SpeakerTag{id, fmt::format("speaker_{}", id)};
}

void drain_diarization_tap(DiarizationContext& ctx) {
  if (!ctx.tap) return;
  for (;;) {
    auto chunk = ctx.tap->try_recv();
    if (!chunk) return;
    ctx.buffer.insert(ctx.buffer.end(), chunk->samples.begin(), chunk->samples.end());
    // A chunk with rate 0 leaves the last known rate in force, which is 16000 at the start.
    if (chunk->sample_rate != 0) ctx.buffer_rate = chunk->sample_rate;
  }
}

namespace {

// The speaker of a final segment under the layered policy: the diarizer over what was
// buffered since the last final segment.
Task<HarnessResult<void>> layered_speaker(DiarizationContext& ctx, TranscriptSegment& segment) {
  drain_diarization_tap(ctx);
  // Taking the buffer starts a new one for the next final segment; these samples are used up even
  // if the diarizer fails.
  std::vector<float> taken = std::move(ctx.buffer);
  ctx.buffer.clear();
  const std::uint32_t rate = std::max<std::uint32_t>(ctx.buffer_rate, 1);
  // For example, 24000 samples at 16000 Hz make 1500 ms. The rate is at least 1 here, so the
  // division is defined.
  const std::uint32_t buffered_ms =
      stt_core::saturating_ms(static_cast<float>(taken.size()) / static_cast<float>(rate) * 1000.0f);
  stt_core::PcmAudio audio{std::move(taken), rate, 1};
  auto spans = co_await ctx.policy.diarizer->diarize(audio);
  if (!spans) co_return SttHarnessError::stt(spans.error());
  assign_speaker_by_overlap(segment, *spans, buffered_ms);
  co_return HarnessResult<void>();
}

}  // namespace

Task<HarnessResult<SttStepOutcome>> VoiceLoopStrategy::step(StepContext ctx) {
  auto first = co_await ctx.items.recv();
  if (!first) {
    if (first.error() == runtime::runtime_errc::closed) co_return SttStepOutcome::finished("stream_closed");
    // Receive failures other than a closed channel leave as exceptions and not as a HarnessResult.
    throw boost::system::system_error(first.error());
  }
  std::vector<stt_core::StreamItem> batch;
  batch.push_back(std::move(*first));
  if (!batch.front()) co_return SttHarnessError::stt(batch.front().error());
  for (;;) {
    auto more = ctx.items.try_recv();
    // An empty channel and a closed one both end the batch. If it was closed, the next step's
    // recv() finds that out, after this batch has been handled.
    if (!more) break;
    if (!*more) co_return SttHarnessError::stt(more->error());  // the whole batch goes unhandled
    batch.push_back(std::move(*more));
  }

  using namespace harness_events;
  SttConversation& c = ctx.conversation;
  std::uint64_t commits = 0;
  for (auto& item : batch) {
    stt_core::StreamEvent& event = *item;
    if (auto* p = std::get_if<se::Partial>(&event)) {
      c.total_audio_secs = max_secs(c.total_audio_secs, p->end_ms);
      // Each partial replaces the one before, so only the latest wording can become a turn.
      c.pending = PendingTurn{p->text, p->words, p->start_ms, p->end_ms};
      if (mode_.is_live()) ctx.events.send(Partial{p->text, p->start_ms, p->end_ms});
    } else if (auto* f = std::get_if<se::Final>(&event)) {
      TranscriptSegment segment = std::move(f->segment);
      switch (ctx.diarization.policy.kind) {
        // With the segment's speaker cleared, commit_turn falls back to current_speaker, so a turn
        // can still be named by an earlier speaker-turn event.
        case DiarizationPolicy::Kind::Off: segment.speaker.reset(); break;
        case DiarizationPolicy::Kind::Backend: break;
        case DiarizationPolicy::Kind::LayeredMock: {
          // Must come before commit_turn, which copies the speaker into the turn. On failure this
          // segment is not committed, though earlier items of the batch have already taken effect.
          auto assigned = co_await layered_speaker(ctx.diarization, segment);
          if (!assigned) co_return assigned.error();
          break;
        }
      }
      SttTurn turn = commit_turn(c, segment);
      ++commits;
      ctx.events.send(UtteranceCommitted{std::move(turn)});
    } else if (auto* t = std::get_if<se::SpeakerTurn>(&event)) {
      // Applies to turns committed from here on; those already in the conversation keep their
      // speaker.
      c.current_speaker = t->speaker;
      ctx.events.send(SpeakerChanged{t->speaker, t->at_ms});
    } else if (auto* u = std::get_if<se::UtteranceEnd>(&event)) {
      // The flushed turn is published before the utterance end. Right after a final segment
      // nothing is pending, so only the end goes out.
      if (auto turn = flush_pending_turn(c, u->at_ms)) {
        ++commits;
        ctx.events.send(UtteranceCommitted{std::move(*turn)});
      }
      ctx.events.send(UtteranceEnd{u->at_ms});
    } else if (auto* m = std::get_if<se::Metadata>(&event)) {
      ctx.events.send(Metadata{m->value});
    }
  }
  // "partials" stands for any batch without a commit, even one of metadata alone. Two final
  // segments and one flushed partial give "committed:3".
  if (commits == 0) co_return SttStepOutcome::next("partials");
  co_return SttStepOutcome::next(fmt::format("committed:{}", commits));
}

}  // namespace kelvo::stt_harness
