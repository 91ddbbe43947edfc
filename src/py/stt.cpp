// The `stt` submodule: audio inputs, transcripts, stream events and capabilities, the
// SpeechToText handle with its factories, and live streaming sessions.
#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/held_item.hpp"
#include "py/host_frame.hpp"
#include "py/skill_classes.hpp"
#include "py/stt_classes.hpp"
#include "py/tool_classes.hpp"
#include "stt_core/mock_runtime.hpp"
#include "stt_remote_core/api_key.hpp"
#include "stt_runtime_assemblyai/runner.hpp"
#include "stt_runtime_deepgram/runner.hpp"
#include "stt_runtime_openai/runner.hpp"
#include "stt_runtime_whisper/whisper_runner.hpp"
#include "stt_tool/transcribe_tool.hpp"

namespace kelvo::py {

using CallArgs = PyObject* const*;

// Lookup is a linear scan over a small fixed table and falls through to the raise, so no caller
// has to handle an unknown kind. fn_audio_bytes and stt_open_stream both call it while reading
// arguments, so a bad name raises in the call itself and not later from an awaitable.
stt_core::AudioFormat audio_format_from_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    // Adds the ASCII distance between the two cases: 'W' is 87, and 87 + 32 = 119 is 'w'. Bytes
    // outside A to Z, including those of multi-byte UTF-8 characters, stay as they are, and the
    // result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  using K = stt_core::AudioFormat::Kind;
  // Keys must be lowercase because the name is lowered before the comparison. "mp4" and "m4a"
  // share one kind, so "M4A" becomes "m4a" and yields Mp4.
  static const std::pair<std::string_view, K> kNames[] = {{"wav", K::Wav},   {"mp3", K::Mp3}, {"flac", K::Flac},
                                                          {"ogg", K::Ogg},   {"opus", K::Opus}, {"webm", K::Webm},
                                                          {"mp4", K::Mp4},   {"m4a", K::Mp4}, {"aac", K::Aac}};
  for (const auto& [n, kind] : kNames) {
    if (lower == n) return stt_core::AudioFormat::of(kind);
  }
  // The message quotes the lowered name, not the caller's spelling: "PCM" is reported as "pcm".
  raise(PyExc_ValueError, fmt::format("unknown audio format {}", text::debug_quote(lower)));
}

void raise_stt_error(const stt_core::SttError& error) { raise(PyExc_RuntimeError, error.display()); }

// Locks the slot just long enough to check the session and fetch its stream, then waits for the
// item with the slot free. A failed lock throws, while a taken session comes back as an ordinary
// Consumed item that stream_event_or_stop turns into an exception.
Task<std::optional<SessionEvents::Item>> SessionEvents::next() {
  {
    auto slot = co_await cell_.slot.lock();
    if (!slot) throw boost::system::system_error(slot.error());
    // Checked on each read, even when stream_ is already there, and before ended_. Once the
    // session is taken, reads therefore report Consumed rather than draining the old stream or
    // signalling a normal end.
    if (!cell_.session) co_return Item(Consumed{});
    // The stream is requested once and kept in the cell's reader, so all iterators over one
    // session draw from the same stream.
    if (!stream_) stream_ = cell_.session->events();
  }
  // The end is remembered, so a stream that has finished is not polled again and later reads end
  // at once.
  if (ended_) co_return std::nullopt;
  auto waiting = stream_->next();
  std::optional<stt_core::StreamItem> item = co_await std::move(waiting);
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  // Index 0 selects the StreamItem alternative explicitly. The item may itself hold an error; that
  // is passed on as an item and leaves ended_ false, so the next read asks the stream again.
  co_return Item(std::in_place_index<0>, std::move(*item));
}

namespace {

Ref none() { return Ref::borrow(Py_None); }

Ref dict_of(const json::Value& value) { return json_to_py(value); }

// Shared by capabilities, push_audio, finish and the event iterator, so a taken session gives the
// same message whichever way it is noticed. close is the exception and succeeds.
constexpr std::string_view kConsumed = "StreamingSession was consumed (e.g. by VoiceSession.open)";

// ---------------------------------------------------------------------------------------
// Capabilities


template <bool stt_core::Capabilities::*Flag>
Ref caps_flag(PyObject* self) {
  // The flag is a template argument, so each instantiation is a plain function of `self` that
  // getter<> can take, with no separate accessor to write for each bool.
  Borrowed<SttCapabilitiesValue> c(self);
  return to_py(c->caps.*Flag);
}

Ref caps_diarization(PyObject* self) {
  Borrowed<SttCapabilitiesValue> c(self);
  return to_py_str(stt_core::diarization_support_name(c->caps.diarization));
}
Ref caps_cost(PyObject* self) {
  Borrowed<SttCapabilitiesValue> c(self);
  // An empty optional means that no cost is given, and it reaches Python as None, which stays
  // distinct from a cost of 0.0.
  if (!c->caps.cost_per_audio_min_usd) return none();
  return to_py(static_cast<double>(*c->caps.cost_per_audio_min_usd));
}
Ref caps_max_audio_secs(PyObject* self) {
  Borrowed<SttCapabilitiesValue> c(self);
  return to_py(c->caps.max_audio_secs);
}
Ref caps_min_chunk_ms(PyObject* self) {
  Borrowed<SttCapabilitiesValue> c(self);
  return to_py(c->caps.min_chunk_ms);
}
Ref caps_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Capabilities.to_dict", {}, args, nargs, kwnames);
  json::Value j;
  {
    // The block ends the borrow once the JSON copy is made, so the object is not borrowed while
    // dict_of creates Python objects.
    Borrowed<SttCapabilitiesValue> c(self);
    j = stt_core::to_json(c->caps);
  }
  return dict_of(j);
}
Ref caps_repr(PyObject* self) {
  Borrowed<SttCapabilitiesValue> c(self);
  // Indexed by the enumerator's integer value, so the order here must match the declaration order
  // of the diarization enum. A fourth enumerator would need a fourth entry, or the index would run
  // past the array.
  static constexpr std::string_view kDiarization[] = {"None", "SpeakerCount", "NamedSpeakers"};
  return to_py_str(fmt::format("Capabilities(batch={}, streaming={}, mic={}, diarization={})", c->caps.batch,
                               c->caps.streaming_push, c->caps.realtime_microphone,
                               kDiarization[static_cast<int>(c->caps.diarization)]));
}

// ---------------------------------------------------------------------------------------
// Transcript

Ref transcript_text(PyObject* self) { return to_py_str(Borrowed<TranscriptValue>(self)->transcript.text); }
Ref transcript_language(PyObject* self) { return to_py(Borrowed<TranscriptValue>(self)->transcript.language); }
Ref transcript_duration(PyObject* self) {
  return to_py(static_cast<double>(Borrowed<TranscriptValue>(self)->transcript.duration_secs));
}
Ref transcript_backend(PyObject* self) { return to_py_str(Borrowed<TranscriptValue>(self)->transcript.backend.name()); }
Ref transcript_model(PyObject* self) { return to_py(Borrowed<TranscriptValue>(self)->transcript.model_id); }
Ref transcript_cost(PyObject* self) {
  Borrowed<TranscriptValue> t(self);
  // None for an unset cost, as in caps_cost.
  if (!t->transcript.cost_usd) return none();
  return to_py(static_cast<double>(*t->transcript.cost_usd));
}
Ref transcript_segments(PyObject* self) {
  json::Value j;
  {
    Borrowed<TranscriptValue> t(self);
    // Serialises the whole transcript and keeps one member, so the entries have the same shape as
    // in to_dict. The conversion is repeated on each access; callers that loop over the segments
    // should hold on to the result.
    j = stt_core::to_json(t->transcript)["segments"];
  }
  return dict_of(j);
}
Ref transcript_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Transcript.to_dict", {}, args, nargs, kwnames);
  json::Value j;
  {
    Borrowed<TranscriptValue> t(self);
    j = stt_core::to_json(t->transcript);
  }
  return dict_of(j);
}
Ref transcript_repr(PyObject* self) {
  Borrowed<TranscriptValue> t(self);
  const auto& tr = t->transcript;
  // An optional language is written in two forms: "en" prints as Some("en"), an absent one as None
  // without quotes.
  const std::string lang = tr.language ? fmt::format("Some({})", text::debug_quote(*tr.language)) : std::string("None");
  // The text is cut to 40 characters before it is quoted, so a long transcript still prints with
  // its closing quote. The backend name and language are quoted in full.
  return to_py_str(fmt::format("Transcript(backend={}, lang={}, secs={}, text={})", text::debug_quote(tr.backend.name()),
                               lang, text::fixed_f32(tr.duration_secs, 2), text::debug_quote(text::take_chars(tr.text, 40))));
}

// ---------------------------------------------------------------------------------------
// StreamEvent

Ref event_kind(PyObject* self) { return to_py_str(stt_core::stream_event_kind(Borrowed<StreamEventValue>(self)->event)); }
Ref event_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamEvent.to_dict", {}, args, nargs, kwnames);
  // The result needs a value to be declared outside the block. The assignment inside replaces this
  // error before anything reads it.
  stt_core::SttResult<json::Value> j = stt_core::SttError::internal("");
  {
    Borrowed<StreamEventValue> e(self);
    j = stt_core::to_json(e->event);
  }
  // Converting an event to JSON returns a result, unlike the conversions of capabilities and
  // transcripts, so a failure is raised here as RuntimeError before the value is used.
  if (!j) raise(PyExc_RuntimeError, j.error().message());
  return dict_of(*j);
}
Ref event_repr(PyObject* self) {
  Borrowed<StreamEventValue> v(self);
  namespace se = stt_core::stream_events;
  // A reference into the borrowed value, so `v` has to stay alive until the last std::get_if
  // branch is done.
  const auto& e = v->event;
  if (const auto* p = std::get_if<se::Partial>(&e)) return to_py_str(fmt::format("StreamEvent.Partial({})", text::debug_quote(p->text)));
  if (const auto* f = std::get_if<se::Final>(&e)) return to_py_str(fmt::format("StreamEvent.Final({})", text::debug_quote(f->segment.text)));
  if (const auto* t = std::get_if<se::SpeakerTurn>(&e)) {
    return to_py_str(fmt::format("StreamEvent.SpeakerTurn(id={}, at_ms={})", t->speaker.id, t->at_ms));
  }
  if (const auto* u = std::get_if<se::UtteranceEnd>(&e)) return to_py_str(fmt::format("StreamEvent.UtteranceEnd(at_ms={})", u->at_ms));
  // Reached by whatever the four tests above did not match. A new event alternative would print as
  // Metadata until it gets its own branch.
  return to_py_str("StreamEvent.Metadata(...)");
}

// ---------------------------------------------------------------------------------------
// StreamingSession and its iterator

Task<stt_core::SttResult<stt_core::Capabilities>> session_caps(std::shared_ptr<SessionCell> cell) {
  auto guard = co_await cell->slot.lock();
  if (!guard) throw boost::system::system_error(guard.error());
  // The content of this error is not used: session_capabilities replaces it with the kConsumed
  // message.
  if (!cell->session) co_return stt_core::SttError::internal("");
  co_return cell->session->capabilities();
}

// A synchronous method, unlike push_audio, finish and close. It blocks the calling thread until
// the slot is free, so it waits for a push that is still in progress.
Ref session_capabilities(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingSession.capabilities", {}, args, nargs, kwnames);
  // Copies the shared pointer out; the temporary borrow ends with this statement, before the
  // thread blocks.
  auto cell = Borrowed<StreamingSessionHandle>(self)->cell;
  auto caps = block_on_bridge(session_caps(std::move(cell)));
  // An error can only mean that the session was gone, because a failed lock throws from
  // session_caps instead of returning an error.
  if (!caps) raise(PyExc_RuntimeError, kConsumed);
  return new_instance(SttCapabilitiesValue{std::move(*caps)});
}

enum class SessionOp { Push, Finish, Close };

// Runs one operation while holding the slot, so push, finish and close on the same session run one
// at a time and the session cannot be taken from under a running call by code that locks the slot.
// The coroutine touches no Python objects itself: results and exceptions are produced inside the
// returned completion.
Task<CompletionPtr> session_op(std::shared_ptr<SessionCell> cell, SessionOp op, stt_core::Bytes data) {
  auto guard = co_await cell->slot.lock();
  if (!guard) throw boost::system::system_error(guard.error());
  if (!cell->session) {
    // Closing a session that was already taken is a successful no-op, so cleanup code can call
    // close() unconditionally. Push and finish raise in the same state.
    if (op == SessionOp::Close) co_return completion([] { return none(); });
    co_return completion([]() -> Ref { raise(PyExc_RuntimeError, kConsumed); });
  }
  stt_core::SttResult<void> r;
  switch (op) {
    // The slot stays locked across the await. A push that waits on its peer therefore delays
    // finish, close and capabilities, but not an event read that already has its stream item
    // pending.
    case SessionOp::Push: r = co_await cell->session->push_audio(std::move(data)); break;
    case SessionOp::Finish: r = co_await cell->session->finish(); break;
    // close does not reset cell->session, so a later operation still reaches the native session
    // and reports whatever that returns, not the kConsumed error.
    case SessionOp::Close: r = co_await cell->session->close(); break;
  }
  // The native call is over and its outcome is in `r`, so waiting operations may go on before the
  // Python result is built.
  guard->unlock();
  co_return completion([r = std::move(r)]() -> Ref {
    // A native failure is carried in `r` and becomes a RuntimeError only here, for the code that
    // awaits the operation.
    if (!r) raise_stt_error(r.error());
    return none();
  });
}

constexpr Param kDataParam[] = {{"data"}};
Ref session_push_audio(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingSession.push_audio", kDataParam, args, nargs, kwnames);
  // Accepts bytes and its subclasses only; a bytearray or memoryview is refused rather than
  // converted.
  if (!PyBytes_Check(a[0])) {
    try {
      raise_cannot_convert(a[0], "PyBytes");
    } catch (const PyErrorSet&) {
      // The conversion error is caught at once so that it can be tied to argument 0. Control must
      // not come back from here, because the PyBytes macros below do no type check of their own.
      a.prefix_type_error(0);
    }
  }
  // Copied because the operation can outlive this call, and with it the caller's bytes object. The
  // explicit length keeps audio that contains zero bytes whole.
  stt_core::Bytes data = stt_core::Bytes::copy(std::string_view(PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]))));
  // The coroutine gets its own shared pointer to the cell, so the session survives until the push
  // ends even if Python drops the StreamingSession object first.
  return spawn_awaitable(session_op(Borrowed<StreamingSessionHandle>(self)->cell, SessionOp::Push, std::move(data)));
}
Ref session_finish(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingSession.finish", {}, args, nargs, kwnames);
  return spawn_awaitable(session_op(Borrowed<StreamingSessionHandle>(self)->cell, SessionOp::Finish, {}));
}
Ref session_close(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingSession.close", {}, args, nargs, kwnames);
  return spawn_awaitable(session_op(Borrowed<StreamingSessionHandle>(self)->cell, SessionOp::Close, {}));
}
Ref session_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingSession.events", {}, args, nargs, kwnames);
  // Each call makes a new iterator over the same cell. Two iterators share the events between them
  // rather than each seeing all of them. A taken session is not noticed here but at the first
  // read.
  return new_instance(StreamEventIterHandle{Borrowed<StreamingSessionHandle>(self)->cell});
}

// Declared to return a Ref only so that it can stand in a return statement; it always raises.
// StopAsyncIteration is what ends an `async for` loop.
Ref stop_iteration() { raise(PyExc_StopAsyncIteration, ""); }

// Maps the four outcomes of a read: no item ends the loop, Consumed and a stream error both raise
// RuntimeError, and an event becomes a StreamEvent.
Ref stream_event_or_stop(std::optional<SessionEvents::Item> item) {
  if (!item) return stop_iteration();
  // Must come before std::get below, which would throw std::bad_variant_access for the Consumed
  // alternative.
  if (std::holds_alternative<SessionEvents::Consumed>(*item)) raise(PyExc_RuntimeError, kConsumed);
  auto& event = std::get<stt_core::StreamItem>(*item);
  if (!event) raise_stt_error(event.error());
  return new_instance(StreamEventValue{std::move(*event)});
}

Ref iter_aiter(PyObject* self) {
  // Not used further: the borrow is made for its type check on `self`. An async iterator returns
  // itself from __aiter__.
  Borrowed<StreamEventIterHandle> check_type(self);
  return Ref::borrow(self);
}
Ref iter_anext(PyObject* self) {
  // This pointer also feeds the aliasing constructor below, which points at the `events` member
  // but counts references on the whole cell. A pending read thus keeps the session's cell alive
  // without the iterator object.
  std::shared_ptr<SessionCell> cell = Borrowed<StreamEventIterHandle>(self)->cell;
  // The reader lives as long as its cell.
  std::shared_ptr<runtime::LockedReader<SessionEvents>> reader(cell, &cell->events);
  return spawn_awaitable(read_held(std::move(reader), &stream_event_or_stop));
}

// ---------------------------------------------------------------------------------------
// SpeechToText

stt_core::SttRuntimePtr runtime_of(PyObject* self) { return Borrowed<SpeechToTextHandle>(self)->runtime; }

Ref stt_capabilities(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SpeechToText.capabilities", {}, args, nargs, kwnames);
  // Asks the shared runtime directly, with no slot to lock and no blocking, unlike the method of
  // the same name on a live session.
  return new_instance(SttCapabilitiesValue{runtime_of(self)->capabilities()});
}
Ref stt_backend_kind(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SpeechToText.backend_kind", {}, args, nargs, kwnames);
  return to_py_str(runtime_of(self)->backend_kind().name());
}
Ref stt_transport_kind(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SpeechToText.transport_kind", {}, args, nargs, kwnames);
  return to_py_str(stt_core::transport_kind_name(runtime_of(self)->transport_kind()));
}

// An argument that is left out or None gives an empty optional. Anything else is converted to JSON
// here, while the Python object is at hand, so the coroutine carries only native data.
std::optional<json::Value> extra_arg(const Args& a, std::size_t i) {
  if (a.none(i)) return std::nullopt;
  return py_to_json(a[i]);
}

// Parameters are taken by value because the coroutine runs on after the Python call has returned.
// The shared pointer keeps the runtime alive even if the SpeechToText object is dropped meanwhile.
Task<CompletionPtr> do_transcribe(stt_core::SttRuntimePtr rt, stt_core::AudioInput input, stt_core::TranscribeOptions options) {
  auto r = co_await rt->transcribe(std::move(input), std::move(options));
  // Mutable because the transcript is moved out of the result, so this completion can give its
  // value only once.
  co_return completion([r = std::move(r)]() mutable -> Ref {
    if (!r) raise_stt_error(r.error());
    return new_instance(TranscriptValue{std::move(*r)});
  });
}

// The position in this table is the index used in stt_transcribe: `input` is 0, `keywords` is 6
// and `extra` is 8. Inserting an entry shifts all later indexes there. Everything after `input`
// can be passed by keyword only.
constexpr Param kTranscribeParams[] = {{"input"},
                                       kwonly("language"),
                                       kwonly("model"),
                                       kwonly("diarize"),
                                       kwonly("punctuation"),
                                       kwonly("profanity_filter"),
                                       kwonly("keywords"),
                                       kwonly("initial_prompt"),
                                       kwonly("extra")};
Ref stt_transcribe(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SpeechToText.transcribe", kTranscribeParams, args, nargs, kwnames);
  // Takes a copy of the wrapped input, and the later move empties only that copy, so the same
  // AudioInput object can be transcribed again.
  AudioInputValue input = a.instance<AudioInputValue>(0);
  stt_core::TranscribeOptions o;
  o.language = a.get_opt<std::string>(1);
  o.model = a.get_opt<std::string>(2);
  // The three flags are written only when passed; otherwise the defaults of TranscribeOptions
  // stand.
  if (a.given(3)) o.diarize = a.get<bool>(3);
  if (a.given(4)) o.punctuation = a.get<bool>(4);
  if (a.given(5)) o.profanity_filter = a.get<bool>(5);
  o.keywords = a.get_or<std::vector<std::string>>(6, {});
  o.initial_prompt = a.get_opt<std::string>(7);
  o.extra = extra_arg(a, 8);
  // All arguments are converted before this point, so a wrong type raises from the call itself,
  // while failures of the backend surface when the result is awaited.
  return spawn_awaitable(do_transcribe(runtime_of(self), std::move(input.input), std::move(o)));
}

Task<CompletionPtr> do_open_stream(stt_core::SttRuntimePtr rt, stt_core::StreamOptions options) {
  auto r = co_await rt->open_stream(std::move(options));
  // The error is copied into the completion, which outlives `r`.
  if (!r) co_return completion([e = r.error()]() -> Ref { raise_stt_error(e); });
  // One cell per opened stream, later shared by the session handle and its iterators. It is
  // created in place because SessionCell cannot be copied: its reader holds a reference back to
  // the cell, so the address must not change.
  auto cell = std::make_shared<SessionCell>();
  // Set without locking the slot, since no other code can reach the cell yet.
  cell->session = std::move(*r);
  co_return completion([cell = std::move(cell)]() mutable { return new_instance(StreamingSessionHandle{std::move(cell)}); });
}

constexpr Param kOpenStreamParams[] = {kwonly("format"), kwonly("language"), kwonly("diarize"), kwonly("model"), kwonly("extra")};
Ref stt_open_stream(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SpeechToText.open_stream", kOpenStreamParams, args, nargs, kwnames);
  stt_core::StreamOptions o;
  // Omitted or None keeps the default format of StreamOptions. An unknown name raises ValueError
  // before any stream is opened.
  if (!a.none(0)) o.format = audio_format_from_name(a.get<std::string>(0));
  o.language = a.get_opt<std::string>(1);
  if (a.given(2)) o.diarize = a.get<bool>(2);
  o.model = a.get_opt<std::string>(3);
  o.extra = extra_arg(a, 4);
  return spawn_awaitable(do_open_stream(runtime_of(self), std::move(o)));
}

// ---------------------------------------------------------------------------------------
// Module functions

constexpr Param kPathParam[] = {{"path"}};
Ref fn_audio_file(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("audio_file", kPathParam, args, nargs, kwnames);
  return new_instance(AudioInputValue{stt_core::audio_file(path_arg(a, 0))});
}

constexpr Param kBytesParams[] = {{"data"}, {"format"}};
Ref fn_audio_bytes(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("audio_bytes", kBytesParams, args, nargs, kwnames);
  if (!PyBytes_Check(a[0])) {
    try {
      // The same bytes-only rule as in push_audio, with the error again tied to argument 0.
      raise_cannot_convert(a[0], "PyBytes");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(0);
    }
  }
  const std::string format = a.get<std::string>(1);
  // Resolved before the buffer is copied, so an unknown format name costs no copy of the audio.
  stt_core::AudioFormat fmt = audio_format_from_name(format);
  stt_core::Bytes data = stt_core::Bytes::copy(std::string_view(PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]))));
  return new_instance(AudioInputValue{stt_core::audio_bytes(std::move(data), fmt)});
}

constexpr Param kPcmParams[] = {{"samples"}, {"sample_rate"}, {"channels"}};
Ref fn_audio_pcm(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("audio_pcm", kPcmParams, args, nargs, kwnames);
  auto samples = a.get<std::vector<float>>(0);
  // The rate has to fit 32 unsigned bits and the channel count 16, so 65535 is the largest channel
  // count the type can hold.
  auto rate = a.get<std::uint32_t>(1);
  auto channels = a.get<std::uint16_t>(2);
  return new_instance(AudioInputValue{stt_core::audio_pcm(std::move(samples), rate, channels)});
}

constexpr Param kMockParams[] = {opt("text"), opt("language")};
Ref fn_mock_speech_to_text(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mock_speech_to_text", kMockParams, args, nargs, kwnames);
  auto text = a.get_opt<std::string>(0);
  auto language = a.get_opt<std::string>(1);
  // Passing None has the same effect as leaving the argument out.
  if (!language) language = "en";
  return new_instance(SpeechToTextHandle{std::make_shared<stt_core::MockSttRuntime>(std::move(text), std::move(language))});
}

constexpr Param kWhisperParams[] = {{"model_path"}, kwonly("language"), kwonly("n_threads"), kwonly("gpu"), kwonly("beam_size")};
Ref fn_stt_whisper(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("stt_whisper", kWhisperParams, args, nargs, kwnames);
  stt_runtime_whisper::WhisperConfig c;
  c.model_path = path_arg(a, 0);
  c.language = a.get_opt<std::string>(1);
  // None or no argument means the engine's own thread count. `gpu` and `beam_size` work
  // differently: when left out, they keep what WhisperConfig starts with.
  c.n_threads = a.none(2) ? stt_runtime_whisper::default_thread_count() : a.get<std::uint16_t>(2);
  if (a.given(3)) c.gpu = a.get<bool>(3);
  if (a.given(4)) c.beam_size = a.get<std::uint16_t>(4);
  // Constructed directly, with no result to check, unlike the cloud runners, which go through
  // build and runtime_or_raise.
  return new_instance(SpeechToTextHandle{std::make_shared<stt_runtime_whisper::WhisperRunner>(std::move(c))});
}

constexpr Param kToolParams[] = {{"stt_handle"}, opt("options")};
Ref fn_transcribe_tool(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("transcribe_tool", kToolParams, args, nargs, kwnames);
  // A copy of the handle: moving its runtime out below leaves the caller's SpeechToText object
  // usable.
  SpeechToTextHandle h = a.instance<SpeechToTextHandle>(0);
  tool::ToolDescriptor descriptor;
  {
    // The tool exists only to produce its descriptor. The block destroys it, and its hold on the
    // runtime, before the Python object is made.
    stt_tool::TranscribeTool tool(std::move(h.runtime));
    descriptor = tool.descriptor();
  }
  return new_instance(std::move(descriptor));
}

constexpr Param kSkillParams[] = {{"stt_handle"}};
Ref fn_voice_input_skill(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("voice_input_skill", kSkillParams, args, nargs, kwnames);
  SpeechToTextHandle h = a.instance<SpeechToTextHandle>(0);
  auto bundle = stt_tool::voice_input_skill(std::move(h.runtime));
  // The call returns a pair; its first half becomes the Python object and the second is released
  // when `bundle` goes out of scope.
  return new_instance(std::move(bundle.first));
}

}  // namespace

ClassSpec ClassTraits<SttCapabilitiesValue>::spec() {
  ClassSpec s;
  s.name = "Capabilities";
  s.submodule = "stt";
  s.frozen = false;
  using C = stt_core::Capabilities;
  // "($self)" is CPython's text-signature notation: it lets inspect.signature show the method,
  // with `$self` marking the bound instance.
  s.methods = {method<caps_to_dict>("to_dict", "($self)")};
  s.getters = {getter<caps_flag<&C::batch>>("batch"),
               getter<caps_flag<&C::streaming_push>>("streaming_push"),
               getter<caps_flag<&C::realtime_microphone>>("realtime_microphone"),
               getter<caps_diarization>("diarization"),
               getter<caps_flag<&C::word_timestamps>>("word_timestamps"),
               getter<caps_flag<&C::language_detection>>("language_detection"),
               getter<caps_flag<&C::requires_network>>("requires_network"),
               getter<caps_flag<&C::partial_results>>("partial_results"),
               getter<caps_flag<&C::vad_endpointing>>("vad_endpointing"),
               getter<caps_cost>("cost_per_audio_min_usd"),
               getter<caps_max_audio_secs>("max_audio_secs"),
               getter<caps_min_chunk_ms>("min_chunk_ms")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<caps_repr>)}};
  return s;
}

// Declares no methods or getters, so Python code can only hold the value and pass it on, as to
// transcribe().
ClassSpec ClassTraits<AudioInputValue>::spec() {
  ClassSpec s;
  s.name = "AudioInput";
  s.submodule = "stt";
  s.frozen = false;
  return s;
}

ClassSpec ClassTraits<TranscriptValue>::spec() {
  ClassSpec s;
  s.name = "Transcript";
  s.submodule = "stt";
  s.frozen = false;
  s.methods = {method<transcript_to_dict>("to_dict", "($self)")};
  s.getters = {getter<transcript_text>("text"),         getter<transcript_language>("language"),
               getter<transcript_duration>("duration_secs"), getter<transcript_backend>("backend"),
               getter<transcript_model>("model_id"),    getter<transcript_cost>("cost_usd"),
               getter<transcript_segments>("segments")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<transcript_repr>)}};
  return s;
}

ClassSpec ClassTraits<StreamEventValue>::spec() {
  ClassSpec s;
  s.name = "StreamEvent";
  s.submodule = "stt";
  s.frozen = false;
  s.methods = {method<event_to_dict>("to_dict", "($self)")};
  // Only the kind is a property. The payload, which differs by kind, is reached through to_dict().
  s.getters = {getter<event_kind>("kind")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<event_repr>)}};
  return s;
}

ClassSpec ClassTraits<StreamingSessionHandle>::spec() {
  ClassSpec s;
  s.name = "StreamingSession";
  s.submodule = "stt";
  s.frozen = false;
  s.doc =
      "A live transcription session. The native session sits behind an asynchronous mutex so that\n"
      "this class can offer async methods. `VoiceSession.open` consumes the session and moves it\n"
      "into the voice-session task; after that, further work on this object raises a\n"
      "runtime error.";
  s.methods = {method<session_capabilities>("capabilities", "($self)"), method<session_push_audio>("push_audio", "($self, data)"),
               method<session_finish>("finish", "($self)"), method<session_close>("close", "($self)"),
               method<session_events>("events", "($self)")};
  return s;
}

ClassSpec ClassTraits<StreamEventIterHandle>::spec() {
  ClassSpec s;
  s.name = "StreamEventIter";
  s.submodule = "stt";
  s.frozen = false;
  // These two slots provide __aiter__ and __anext__, so the object works in `async for` but not in
  // a plain `for` loop.
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<iter_aiter>)}, {Py_am_anext, slot(&unary_trampoline<iter_anext>)}};
  return s;
}

ClassSpec ClassTraits<SpeechToTextHandle>::spec() {
  ClassSpec s;
  s.name = "SpeechToText";
  s.submodule = "stt";
  s.frozen = false;
  // The defaults in these signature strings are display text. The real ones come from
  // TranscribeOptions and StreamOptions, so a change such as punctuation=True has to be made in
  // both places.
  s.methods = {
      method<stt_capabilities>("capabilities", "($self)"),
      method<stt_backend_kind>("backend_kind", "($self)"),
      method<stt_transport_kind>("transport_kind", "($self)"),
      method<stt_transcribe>("transcribe",
                             "($self, input, *, language=None, model=None, diarize=False, punctuation=True, "
                             "profanity_filter=False, keywords=None, initial_prompt=None, extra=None)",
                             "`transcribe(input, language=None, model=None, diarize=False, ...)`."),
      method<stt_open_stream>("open_stream", "($self, *, format=None, language=None, diarize=False, model=None, extra=None)")};
  return s;
}

// Declared ahead because build_stt calls it before its definition at the end. The definition has
// to stay outside the anonymous namespaces to match this declaration.
void add_stt_factories(Module& m);

void build_stt(Module& parent) {
  Module m = Module::create("stt");
  m.add_class<SttCapabilitiesValue>();
  m.add_class<AudioInputValue>();
  m.add_class<TranscriptValue>();
  m.add_class<StreamEventValue>();
  m.add_class<StreamingSessionHandle>();
  m.add_class<StreamEventIterHandle>();
  m.add_class<SpeechToTextHandle>();
  m.add_function(function<fn_audio_file>("audio_file", "(path)", "`audio_file(path)` — wrap a path on disk as an `AudioInput`."));
  m.add_function(function<fn_audio_bytes>(
      "audio_bytes", "(data, format)",
      "`audio_bytes(data, format)` — wrap an in-memory buffer.\n\n"
      "`format` names the container, in any letter case: \"wav\", \"mp3\", \"flac\", \"ogg\", \"opus\",\n"
      "\"webm\", \"mp4\" (or \"m4a\"), \"aac\"."));
  m.add_function(function<fn_audio_pcm>("audio_pcm", "(samples, sample_rate, channels)",
                                        "`audio_pcm(samples, sample_rate, channels)` — wrap an\n"
                                        "already-decoded f32 PCM buffer (mono or interleaved)."));
  m.add_function(function<fn_mock_speech_to_text>(
      "mock_speech_to_text", "(text=None, language=None)",
      "A deterministic in-process backend that needs no network and no model: it never listens to\n"
      "the audio and reports `text`, or a text naming the input's size. `language` defaults to\n"
      "\"en\". Its live sessions emit a partial per pushed chunk and a final at `finish()`."));
  add_stt_factories(m);
  m.add_function(function<fn_stt_whisper>(
      "stt_whisper", "(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)",
      "The local whisper engine. Without the local engine built in, `transcribe` returns a typed\n"
      "model-load error naming the missing feature, and `open_stream` refuses streaming.\n"
      "The constructor still validates inputs."));
  m.add_function(function<fn_transcribe_tool>(
      "transcribe_tool", "(stt_handle, options=None)",
      "The transcription tool's `ToolDescriptor` only (descriptor-only): it describes the tool\n"
      "\"transcribe_audio\" for tool strategies but cannot run it. `options` is currently\n"
      "ignored; pass `None`."));
  m.add_function(function<fn_voice_input_skill>(
      "voice_input_skill", "(stt_handle)",
      "The packaged voice-input skill: its instruction fragment plus the transcription tool\n"
      "overlay (\"stt.transcribe\")."));
  // Attached last, when all classes and functions have been added to the submodule.
  parent.attach(m);
}

namespace {

// The common last step of the three cloud factories: a configuration that the runner refuses
// raises RuntimeError in the factory call, and a Python object is made only for a runner that
// exists.
Ref runtime_or_raise(stt_core::SttResult<std::shared_ptr<stt_core::SttRuntime>> built) {
  if (!built) raise_stt_error(built.error());
  return new_instance(SpeechToTextHandle{std::move(*built)});
}

// Runner is named by the caller and Config is deduced from the argument. Each concrete runner is
// converted to a shared pointer to the SttRuntime base, so one runtime_or_raise serves all the
// backends.
template <class Runner, class Config>
stt_core::SttResult<std::shared_ptr<stt_core::SttRuntime>> build(Config config) {
  auto runner = Runner::create(std::move(config));
  if (!runner) return runner.error();
  return std::shared_ptr<stt_core::SttRuntime>(std::move(*runner));
}

constexpr Param kOpenAiParams[] = {{"api_key"}, kwonly("model"), kwonly("organization"), kwonly("language")};
Ref fn_stt_openai(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("stt_openai", kOpenAiParams, args, nargs, kwnames);
  stt_runtime_openai::OpenAiSttConfig c;
  c.api_key = stt_remote_core::ApiKeySource::parse(a.get<std::string>(0));
  // Assigned only when given, so the configuration's default model survives None. `organization`
  // and `language` are plain optionals, for which None simply means unset.
  if (auto model = a.get_opt<std::string>(1)) c.model = std::move(*model);
  c.organization = a.get_opt<std::string>(2);
  c.language = a.get_opt<std::string>(3);
  return runtime_or_raise(build<stt_runtime_openai::OpenAiSttRunner>(std::move(c)));
}

constexpr Param kDeepgramParams[] = {{"api_key"}, kwonly("model"), kwonly("language")};
Ref fn_stt_deepgram(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("stt_deepgram", kDeepgramParams, args, nargs, kwnames);
  stt_runtime_deepgram::DeepgramConfig c;
  c.api_key = stt_remote_core::ApiKeySource::parse(a.get<std::string>(0));
  if (auto model = a.get_opt<std::string>(1)) c.model = std::move(*model);
  // Index 2 here, but 3 in fn_stt_openai, whose table has `organization` in between. Each index
  // follows the function's own parameter table.
  c.language = a.get_opt<std::string>(2);
  return runtime_or_raise(build<stt_runtime_deepgram::DeepgramRunner>(std::move(c)));
}

constexpr Param kAssemblyParams[] = {{"api_key"}, kwonly("model"), kwonly("language"), kwonly("speaker_labels")};
Ref fn_stt_assemblyai(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("stt_assemblyai", kAssemblyParams, args, nargs, kwnames);
  stt_runtime_assemblyai::AssemblyAiConfig c;
  c.api_key = stt_remote_core::ApiKeySource::parse(a.get<std::string>(0));
  if (auto model = a.get_opt<std::string>(1)) c.model = std::move(*model);
  c.language = a.get_opt<std::string>(2);
  // Tested with given(), like the flags of transcribe(), so leaving it out keeps the default in
  // AssemblyAiConfig.
  if (a.given(3)) c.speaker_labels = a.get<bool>(3);
  return runtime_or_raise(build<stt_runtime_assemblyai::AssemblyAiRunner>(std::move(c)));
}

}  // namespace

// The cloud service factories: each starts from its runtime's default configuration and
// changes only what it is given. They contact no service and read no key.
void add_stt_factories(Module& m) {
  m.add_function(function<fn_stt_openai>(
      "stt_openai", "(api_key, *, model=None, organization=None, language=None)",
      "The OpenAI transcription service (batch only). `api_key` is the key itself, \"env:VARNAME\"\n"
      "to read it from an environment variable, or \"file:/path\" to read it from a file; it is\n"
      "resolved when a request is made."));
  m.add_function(function<fn_stt_deepgram>("stt_deepgram", "(api_key, *, model=None, language=None)",
                                           "stt_deepgram(api_key, *, model=None, language=None)"));
  m.add_function(function<fn_stt_assemblyai>("stt_assemblyai", "(api_key, *, model=None, language=None, speaker_labels=False)",
                                             "stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)"));
}

}  // namespace kelvo::py
