/*
 * Runs one recording through a streaming session with two coroutines: an actor that pushes audio
 * and forwards what the session reports, and a run loop that hands those items to the loop
 * strategy. Items travel from actor to run over one channel; with layered diarization a second
 * channel carries the samples as well. The source is built first and the session opened next, so a
 * failure in either returns before an actor exists. On a normal end the run raises a shared stop
 * flag, drops its item receiver and joins the actor before it publishes the closing event.
 */
#include "stt_harness/harness.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace kelvo::stt_harness {

using stt_core::StreamItem;

namespace {

EventSender make_events() {
  auto ch = runtime::broadcast::channel<SttHarnessEvent>(kHarnessEventCapacity).value();
  // The first receiver goes at once: events published while nobody subscribes are lost.
  return std::move(ch.first);
}

void emit_iteration(const EventBus& bus, const std::string& harness, const std::string& run_id, std::uint64_t iteration,
                    std::string label, std::uint32_t remaining) {
  bus.emit_with_run(events::HarnessIteration{harness, iteration, std::move(label), remaining}, run_id, std::nullopt);
}

void append_history(SttRunState& state, std::string label) {
  state.history.push_back(HistoryEntry{std::move(label), state.iteration, static_cast<std::int64_t>(time::now_ms())});
}

// Forwards what the stream has ready; false when the run's side is gone.
bool forward_ready(stt_core::EventStream& events, runtime::mpsc::Sender<StreamItem>& items) {
  for (;;) {
    auto poll = events.poll_now();
    auto* item = std::get_if<StreamItem>(&poll);
    // A stream with nothing ready and one that has ended look the same here: both return true, and
    // the actor goes on pushing audio.
    if (item == nullptr) return true;
    // An item that holds an error is forwarded like the others; it is up to the loop strategy to
    // act on it.
    if (!items.try_send(std::move(*item))) return false;
  }
}

// After the last chunk: forward until 150 ms pass without an item, the stream ends or the run's
// side is gone. A ready item is always taken, even when the time is up.
Task<void> drain_after_finish(stt_core::EventStream& events, runtime::mpsc::Sender<StreamItem>& items) {
  for (;;) {
    auto poll = events.poll_now();
    if (std::holds_alternative<stt_core::EventStream::Ended>(poll)) co_return;
    if (auto* item = std::get_if<StreamItem>(&poll)) {
      if (!items.try_send(std::move(*item))) co_return;
      continue;
    }
    // The 150 ms start afresh with each wait, so they bound the gap and not the whole drain: items
    // arriving 100, 200 and 300 ms after the last chunk all get through.
    auto waited = co_await runtime::timeout(std::chrono::milliseconds(150), events.next());
    if (!waited) co_return;   // 150 ms without an item
    if (!*waited) co_return;  // the end of the stream
    if (!items.try_send(std::move(**waited))) co_return;
  }
}

// The parameters are taken by value because the spawned coroutine outlives the function that
// starts it. Each break in the loop leads to close(), and the senders die with the coroutine,
// which closes the channels for the run.
Task<void> session_actor_run(stt_core::StreamingSessionPtr session, AudioSourcePtr source,
                             runtime::mpsc::Sender<StreamItem> items, std::optional<runtime::mpsc::Sender<TapChunk>> tap,
                             std::shared_ptr<std::atomic<bool>> stop) {
  // One stream for the whole session: a session may hand its queue out only once.
  stt_core::EventStreamPtr events = session->events();
  for (;;) {
    // The flag is read only between chunks, so a fetch or push already in progress is finished
    // first.
    if (stop->load()) break;
    auto next = co_await source->next_chunk();
    if (!next) {
      // Stream items can carry only speech errors. A source failure of another kind therefore
      // travels as an internal one with its display text: an audio failure "x" arrives as "audio
      // error: x".
      const SttHarnessError& e = next.error();
      stt_core::SttError err =
          e.kind() == SttHarnessError::Kind::Stt ? e.stt_error() : stt_core::SttError::internal(e.display());
      (void)items.try_send(StreamItem(boost::system::in_place_error, std::move(err)));
      break;
    }
    // An empty optional inside a successful result marks the end of the audio. Only this path
    // finishes and drains the session; a stop or an error goes straight to close().
    if (!*next) {
      (void)co_await session->finish();
      co_await drain_after_finish(*events, items);
      break;
    }
    SourceChunk chunk = std::move(**next);
    auto pushed = co_await session->push_audio(chunk.bytes);
    if (!pushed) {
      (void)items.try_send(StreamItem(boost::system::in_place_error, std::move(pushed).error()));
      break;
    }
    // The tap is fed before the ready items are forwarded, so when the run meets a final segment,
    // the samples pushed up to then are already waiting for the diarizer.
    if (tap && chunk.samples) (void)tap->try_send(TapChunk{std::move(*chunk.samples), chunk.sample_rate});
    if (!forward_ready(*events, items)) break;
  }
  (void)co_await session->close();
}

}  // namespace

// Only warns; the policy stays as it is and the run goes on. Under LayeredMock the diarizer's
// speaker then replaces the backend's whenever it yields spans.
void check_diarization_support(const DiarizationContext& ctx, EventSender& events) {
  using harness_events::DiarizationWarning;
  const bool none = ctx.backend_support == stt_core::DiarizationSupport::None;
  if (ctx.policy.kind == DiarizationPolicy::Kind::Backend && none) {
    events.send(DiarizationWarning{std::string(kNoBackendDiarization)});
  } else if (ctx.policy.kind == DiarizationPolicy::Kind::LayeredMock && !none) {
    events.send(DiarizationWarning{std::string(kAlreadyDiarizes)});
  }
}

SessionActorHandle spawn_session_actor(const boost::asio::any_io_executor& executor, stt_core::StreamingSessionPtr session,
                                       AudioSourcePtr source, bool layered) {
  // Unbounded, so that a failed try_send in the actor means the receiver is gone. With a bounded
  // channel a full queue would look the same and end the session early.
  auto [items_tx, items_rx] = runtime::mpsc::unbounded_channel<StreamItem>();
  std::optional<runtime::mpsc::Sender<TapChunk>> tap_tx;
  std::optional<TapReceiver> tap_rx;
  // Without the layered policy there is no tap at all; nobody would read it, and the samples of
  // the whole recording would pile up.
  if (layered) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<TapChunk>();
    tap_tx.emplace(std::move(tx));
    tap_rx.emplace(std::move(rx));
  }
  // Owned by both the handle and the coroutine, so it stays valid whichever of them ends first.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::spawn(executor, session_actor_run(std::move(session), std::move(source), std::move(items_tx),
                                                         std::move(tap_tx), stop));
  return SessionActorHandle{std::move(items_rx), std::move(stop), std::move(task), std::move(tap_rx)};
}

SttHarness::SttHarness(SttHarnessSpec spec, stt_core::SttRuntimePtr runtime, stt_core::AudioInput audio,
                       std::unique_ptr<SttLoopStrategy> loop, std::unique_ptr<SttTerminationStrategy> termination)
    : spec_(std::move(spec)),
      runtime_(std::move(runtime)),
      loop_(std::move(loop)),
      termination_(std::move(termination)),
      events_(make_events()),
      audio_(std::move(audio)) {}

Task<HarnessResult<SttConversation>> SttHarness::run(std::shared_ptr<SttHarness> self) {
  std::optional<stt_core::AudioInput> audio;
  {
    // Swapping under the lock lets just one of several concurrent calls take the audio. It is
    // taken before the later steps can fail, so a run that cannot decode or open its stream uses
    // it up too.
    std::lock_guard lock(self->audio_mutex_);
    audio.swap(self->audio_);
  }
  if (!audio) co_return SttHarnessError::config("audio source already consumed by a previous run()");

  const std::string run_id = "run-" + uuid::new_v4();
  const SttHarnessSpec& spec = self->spec_;
  SttRunState state;
  state.remaining_tokens = spec.remaining_tokens;
  // The fresh uuid keeps runs of the same spec apart in a store keyed by conversation id.
  state.conversation.id = spec.id + ":" + run_id;
  state.conversation.backend = self->runtime_->backend_kind();

  // Decoding blocks: it runs on the blocking pool.
  auto build_source = [input = std::move(*audio)]() mutable { return audio_source_from_input(std::move(input)); };
  HarnessResult<AudioSourcePtr> source = co_await runtime::run_blocking(std::move(build_source));
  if (!source) co_return source.error();

  stt_core::StreamOptions options = spec.stream_options;
  // A format set in the spec wins; otherwise the source supplies it, which is why the source has
  // to be built before the stream is opened.
  if (!options.format) options.format = (*source)->format();
  auto opened = co_await self->runtime_->open_stream(std::move(options));
  if (!opened) co_return SttHarnessError::stt(opened.error());
  stt_core::StreamingSessionPtr session = std::move(*opened);

  DiarizationContext diarization;
  diarization.policy = spec.diarization;
  // Read now, because the session moves into the actor below.
  diarization.backend_support = session->capabilities().diarization;
  check_diarization_support(diarization, self->events_);

  const bool layered = spec.diarization.kind == DiarizationPolicy::Kind::LayeredMock;
  auto executor = co_await boost::asio::this_coro::executor;
  SessionActorHandle actor = spawn_session_actor(executor, std::move(session), std::move(*source), layered);
  if (actor.tap) diarization.tap = std::move(actor.tap);

  // This run's own sender: the channel stays open while the run goes on.
  EventSender events = self->events_;
  events.send(harness_events::Started{std::string(self->runtime_->backend_kind().name()),
                                      std::string(spec.diarization.started_name())});
  emit_iteration(self->bus_, spec.id, run_id, 0, "stt_open", state.remaining_tokens);

  std::string reason;
  for (;;) {
    // Asked before each step, so a strategy can end the run at iteration 0, before any item is
    // taken. It cannot interrupt a step that is already waiting for items.
    if (auto why = self->termination_->should_terminate(state)) {
      emit_iteration(self->bus_, spec.id, run_id, state.iteration, fmt::format("terminated:{}", *why), state.remaining_tokens);
      reason = *why;
      break;
    }
    // Raised before the step, so the first history entry and trace event of a step carry iteration
    // 1.
    ++state.iteration;
    StepContext ctx{state.conversation, actor.items, diarization, events};
    auto outcome = co_await self->loop_->step(ctx);
    // A failed step gives up the conversation gathered so far: only the error is returned, and
    // neither a history entry nor a Finished event is made.
    if (!outcome) {
      // The actor is left to end by itself once it sees that nobody listens.
      actor.task.detach();
      co_return outcome.error();
    }
    append_history(state, outcome->label);
    // The last step enters the history under its plain label, while the trace event adds a prefix.
    // A closed channel under VoiceLoopStrategy gives "stream_closed" in the history,
    // "done:stream_closed" in the trace and "stream_end" as the reason.
    if (outcome->done) {
      state.done = true;
      emit_iteration(self->bus_, spec.id, run_id, state.iteration, fmt::format("done:{}", outcome->label), state.remaining_tokens);
      reason = "stream_end";
      break;
    }
    emit_iteration(self->bus_, spec.id, run_id, state.iteration, outcome->label, state.remaining_tokens);
  }

  // The flag and the dropped receiver are the actor's early ways out, so both must be in place
  // before the join. After an early termination the join would otherwise wait until the rest of
  // the recording had been pushed.
  actor.stop->store(true);
  { ItemReceiver dropped = std::move(actor.items); }
  (void)co_await actor.task.join();  // a failure inside the actor is ignored
  // Counted before the return below moves the turns away.
  const auto turn_count = static_cast<std::uint64_t>(state.conversation.turns.size());
  events.send(harness_events::Finished{reason, turn_count, state.conversation.total_audio_secs});
  co_return std::move(state.conversation);
}

}  // namespace kelvo::stt_harness
