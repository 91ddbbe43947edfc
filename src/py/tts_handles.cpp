// The live objects of the `tts` submodule: TextToSpeech (a shared backend), SynthesisStream
// and RealtimeSession (one native handle each, in a shared cell) and their async iterators.
#include <boost/system/system_error.hpp>

#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/tts_classes.hpp"

namespace kelvo::py {

namespace {

using CallArgs = PyObject* const*;
using tts_core::SttResult;

Ref none() { return Ref::borrow(Py_None); }

// The lock, or the cancellation that ended the wait for it, thrown on.
Task<runtime::MutexGuard> take(runtime::AsyncMutex& mutex) {
  // The mutex comes in by reference and must outlive the wait. The callers here ensure that by
  // holding the shared cell in their own coroutine frame.
  auto locking = mutex.lock();
  auto guard = co_await std::move(locking);
  // A failed wait leaves as an exception, so code after a `co_await` of this task can assume it
  // owns the lock and needs no check of its own.
  if (!guard) throw boost::system::system_error(guard.error());
  co_return std::move(*guard);
}

// The text moves into the completion, and the RuntimeError is raised only when that completion is
// made, not here in the coroutine's flow.
CompletionPtr fail_with(std::string text) {
  return completion([text = std::move(text)]() -> Ref { raise(PyExc_RuntimeError, text); });
}

// `r` is read only during this call: the error text is copied out at once, so the completion never
// refers back to the result.
CompletionPtr done_or_error(const SttResult<void>& r) {
  if (!r) return fail_with(r.error().display());
  return completion([]() -> Ref { return none(); });
}

// ---------------------------------------------------------------------------------------
// TextToSpeech

tts_core::TextToSpeechPtr backend_of(PyObject* self) { return Borrowed<TtsBackendHandle>(self)->backend; }

Ref tts_capabilities(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TextToSpeech.capabilities", {}, args, nargs, kwnames);
  return new_instance(TtsCapabilitiesValue{backend_of(self)->capabilities()});
}

Ref tts_backend_kind(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TextToSpeech.backend_kind", {}, args, nargs, kwnames);
  return to_py_str(backend_of(self)->backend_kind().name());
}

Ref tts_transport_kind(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TextToSpeech.transport_kind", {}, args, nargs, kwnames);
  return to_py_str(stt_core::transport_kind_name(backend_of(self)->transport_kind()));
}

// The backend is taken as a shared pointer by value, so the coroutine frame keeps it alive even if
// the Python object goes away while the call is in flight. The two coroutines below rely on the
// same thing.
Task<CompletionPtr> run_synthesize(tts_core::TextToSpeechPtr backend, tts_core::SynthesisRequest request) {
  auto synthesizing = backend->synthesize(std::move(request));
  auto out = co_await std::move(synthesizing);
  if (!out) co_return fail_with(out.error().display());
  // The closure is mutable because making the result moves the audio out of it, so it can deliver
  // the output only once.
  co_return completion([out = std::move(*out)]() mutable -> Ref { return new_instance(AudioOutputValue{std::move(out)}); });
}

Task<CompletionPtr> run_synthesize_stream(tts_core::TextToSpeechPtr backend, tts_core::SynthesisRequest request) {
  auto starting = backend->synthesize_stream(std::move(request));
  auto stream = co_await std::move(starting);
  if (!stream) co_return fail_with(stream.error().display());
  // The cell owns the native stream before any Python object exists. If the completion is dropped
  // unmade, the cell goes with it and releases the handle.
  auto cell = std::make_shared<SynthesisStreamCell>(std::move(*stream));
  co_return completion([cell = std::move(cell)]() mutable -> Ref { return new_instance(SynthesisStreamHandle{std::move(cell)}); });
}

Task<CompletionPtr> run_open_realtime(tts_core::TextToSpeechPtr backend, tts_core::RealtimeOptions options) {
  auto opening = backend->open_realtime(std::move(options));
  auto session = co_await std::move(opening);
  if (!session) co_return fail_with(session.error().display());
  auto cell = std::make_shared<RealtimeSessionCell>(std::move(*session));
  co_return completion([cell = std::move(cell)]() mutable -> Ref { return new_instance(RealtimeSessionHandle{std::move(cell)}); });
}

constexpr Param kRequestParam[] = {{"request"}};

Ref tts_synthesize(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TextToSpeech.synthesize", kRequestParam, args, nargs, kwnames);
  // The request becomes a local and then a parameter of the coroutine, which therefore never
  // reaches back into the Python object while it runs.
  tts_core::SynthesisRequest request = a.instance<SynthesisRequestValue>(0).request;
  return spawn_awaitable(run_synthesize(backend_of(self), std::move(request)));
}

Ref tts_synthesize_stream(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TextToSpeech.synthesize_stream", kRequestParam, args, nargs, kwnames);
  tts_core::SynthesisRequest request = a.instance<SynthesisRequestValue>(0).request;
  return spawn_awaitable(run_synthesize_stream(backend_of(self), std::move(request)));
}

// The order here fixes the indices used in `tts_open_realtime`: 0 is voice_id, 3 is temperature, 4
// is extra. Insert or move a name and the reads there, and the signature text in the class spec,
// must follow.
constexpr Param kRealtimeParams[] = {kwonly("voice_id"), kwonly("instructions"), kwonly("language"),
                                     kwonly("temperature"), kwonly("extra")};

Ref tts_open_realtime(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TextToSpeech.open_realtime", kRealtimeParams, args, nargs, kwnames);
  tts_core::RealtimeOptions options;
  options.voice_id = a.get_opt<std::string>(0);
  options.instructions = a.get_opt<std::string>(1);
  options.language = a.get_opt<std::string>(2);
  options.temperature = a.get_opt<float>(3);
  // None leaves `extra` at its default. The conversion walks Python objects, so it is done here,
  // before the coroutine is made, and a value that cannot be converted fails the call itself
  // rather than the await.
  if (!a.none(4)) options.extra = py_to_json(a[4]);
  return spawn_awaitable(run_open_realtime(backend_of(self), std::move(options)));
}

// ---------------------------------------------------------------------------------------
// Shared by streams and sessions

template <class Cell>
Task<CompletionPtr> close_cell(std::shared_ptr<Cell> cell) {
  // Closing queues for `ops` like any other operation, so pushes that asked earlier finish first
  // and those that asked later find the cell empty.
  auto taking = take(cell->ops);
  runtime::MutexGuard guard = co_await std::move(taking);
  // Closing twice is fine: the second close finds no handle and gives None.
  if (!cell->native) co_return completion([]() -> Ref { return none(); });
  auto closing = cell->native->close();
  auto closed = co_await std::move(closing);
  // On failure the handle stays in the cell, so it still counts as open and a later close calls
  // the native close again.
  if (!closed) co_return fail_with(closed.error().display());
  // Released while the lock is still held, so that the next operation finds the cell empty.
  auto native = std::move(cell->native);
  // Locals go in reverse order: the event stream first, then the native handle, then the guard. A
  // reader already waiting holds its own pointer to the stream, so dropping the cell's pointer
  // does not destroy the stream under it.
  auto events = std::move(cell->events);
  co_return completion([]() -> Ref { return none(); });
}

// The outcome of one read. It keeps the readers lock until it has been made into Python's
// result; dropped unmade (its awaitable was cancelled meanwhile), it gives its item back to
// the cell first.
template <class Cell, class Value>
class ReadOutcome final : public Completion {
 public:
  using Item = typename decltype(std::declval<Cell&>().returned)::value_type;
  // No item: the stream has ended.
  ReadOutcome(runtime::MutexGuard reader, std::shared_ptr<Cell> cell, std::optional<Item> item)
      : reader_(std::move(reader)), cell_(std::move(cell)), item_(std::move(item)) {}
  // `item_` is still set only when `make` did not take it. It goes to the front because it is
  // older than whatever is queued: a reader that took A from [A, B] leaves [B], and dropping its
  // outcome restores [A, B]. The body runs before the members are destroyed, so `readers` is still
  // held during the push.
  ~ReadOutcome() override {
    if (item_) cell_->returned.push_front(std::move(*item_));
  }
  // There are three results: no item ends the iteration, an item holding an error raises
  // RuntimeError, and a value becomes a new Python object. An error item does not mark the stream
  // as ended, so the next read asks the stream again.
  Ref make() override {
    if (!item_) raise(PyExc_StopAsyncIteration, "");
    Item item = std::move(*item_);
    // An optional that was moved from still counts as set. Without the reset the destructor would
    // push the emptied item back, and the next reader would receive it.
    item_.reset();
    if (!item) raise(PyExc_RuntimeError, item.error().display());
    return new_instance(Value{std::move(*item)});
  }

 private:
  runtime::MutexGuard reader_;  // released last
  std::shared_ptr<Cell> cell_;
  std::optional<Item> item_;
};

// The next item of the cell's event stream. Readers are served one at a time in the order
// they asked; the operations lock is held only to reach the stream, never while waiting.
template <class Cell, class Value>
Task<CompletionPtr> next_item(std::shared_ptr<Cell> cell, const char* closed_text) {
  using Outcome = ReadOutcome<Cell, Value>;
  // The lock order is `readers`, then `ops`. Operations that hold `ops` never ask for `readers`,
  // so the two cannot deadlock; keep that so when adding one.
  auto queueing = take(cell->readers);
  runtime::MutexGuard reader = co_await std::move(queueing);
  using Stream = typename decltype(cell->events)::element_type;
  // Stays null when the stream has already ended. Otherwise it is this reader's own share, usable
  // after `ops` is released.
  std::shared_ptr<Stream> stream;
  {
    // The inner scope ends the hold on `ops` before the wait for an event below.
    auto taking = take(cell->ops);
    runtime::MutexGuard ops = co_await std::move(taking);
    // This comes before the look at `ended` and `returned`, so once the cell is closed a read
    // fails with the closed text, even after a normal end or with items given back.
    if (!cell->native) co_return fail_with(closed_text);
    if (!cell->ended) {
      if (!cell->events) cell->events = cell->native->events();
      stream = cell->events;
    }
  }
  // Say reads 1 and 2 are queued and read 1 takes A but is cancelled before its result is made. A
  // lands in `returned`, the lock passes on, and read 2 gets A here without calling `next()`.
  if (!cell->returned.empty()) {
    auto item = std::move(cell->returned.front());
    cell->returned.pop_front();
    co_return std::make_unique<Outcome>(std::move(reader), cell, std::move(item));
  }
  // A closed cell has already returned above, so a null stream can only mean the end was seen
  // earlier. The read gives StopAsyncIteration again without touching the stream.
  if (!stream) co_return std::make_unique<Outcome>(std::move(reader), cell, std::nullopt);
  auto waiting = stream->next();
  auto item = co_await std::move(waiting);
  // Only an empty optional is the end; an item that carries an error is still an item. The write
  // is covered by `readers`, which this coroutine still holds.
  if (!item) cell->ended = true;
  co_return std::make_unique<Outcome>(std::move(reader), cell, std::move(item));
}

// ---------------------------------------------------------------------------------------
// SynthesisStream and AudioChunkIter

constexpr char kStreamClosed[] = "SynthesisStream was consumed or closed";
// These texts are named arrays because a string literal cannot be a template argument, as
// `iter_anext` needs. Their static storage also keeps the bare pointer in `next_item` valid across
// its suspensions.
constexpr char kSessionClosed[] = "RealtimeSession was consumed or closed";

// The two async iterators: themselves from __aiter__, the next item of their cell from
// __anext__.
template <class Handle>
Ref iter_aiter(PyObject* self) {
  // Returning the same object means a second `async for` carries on where the first stopped, since
  // the position lives in the cell.
  Borrowed<Handle> check_type(self);
  return Ref::borrow(self);
}

// The closed text is a template parameter, so each instantiation is a plain function of `self`
// that fits a type slot.
template <class Handle, class Value, const char* Closed>
Ref iter_anext(PyObject* self) {
  auto cell = Borrowed<Handle>(self)->cell;
  return spawn_awaitable(next_item<typename decltype(cell)::element_type, Value>(std::move(cell), Closed));
}

// Nothing is asked of the native stream until the first read. Each call gives a new iterator over
// the same cell, so two iterators split the chunks between them rather than each seeing them all.
Ref stream_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SynthesisStream.events", {}, args, nargs, kwnames);
  return new_instance(AudioChunkIterHandle{Borrowed<SynthesisStreamHandle>(self)->cell});
}

Ref stream_close(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SynthesisStream.close", {}, args, nargs, kwnames);
  return spawn_awaitable(close_cell(Borrowed<SynthesisStreamHandle>(self)->cell));
}

// ---------------------------------------------------------------------------------------
// RealtimeSession and RealtimeEventIter

using SessionCall = std::function<Task<SttResult<void>>(tts_core::RealtimeSession&)>;

// `call` is held by value in this frame until the native call completes, which keeps the text or
// audio captured in it alive for that long. The guard spans the same time, so a push and a commit
// started in that order reach the session in that order, without overlapping.
Task<CompletionPtr> session_call(std::shared_ptr<RealtimeSessionCell> cell, SessionCall call) {
  auto taking = take(cell->ops);
  runtime::MutexGuard guard = co_await std::move(taking);
  if (!cell->native) co_return fail_with(kSessionClosed);
  // The reference stays good through the await because `close_cell` can empty `native` only after
  // getting `ops`.
  auto calling = call(*cell->native);
  auto r = co_await std::move(calling);
  co_return done_or_error(r);
}

std::shared_ptr<RealtimeSessionCell> session_of(PyObject* self) { return Borrowed<RealtimeSessionHandle>(self)->cell; }

constexpr Param kTextParam[] = {{"text"}};
Ref session_push_text(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeSession.push_text", kTextParam, args, nargs, kwnames);
  std::string text = a.get<std::string>(0);
  // The closure owns the text, so nothing in the queued call depends on the Python string.
  SessionCall call = [text = std::move(text)](tts_core::RealtimeSession& s) { return s.push_text(text); };
  return spawn_awaitable(session_call(session_of(self), std::move(call)));
}

constexpr Param kDataParam[] = {{"data"}};
Ref session_push_audio(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeSession.push_audio", kDataParam, args, nargs, kwnames);
  // Subclasses of bytes pass; a bytearray or str does not. The conversion error is raised first
  // and caught at once, so that `prefix_type_error` has a set error to work on for argument 0.
  if (!PyBytes_Check(a[0])) {
    try {
      raise_cannot_convert(a[0], "PyBytes");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(0);
    }
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size allows zero bytes inside the audio: b"\x00\x01" gives 2. With no size
  // pointer, Python would refuse such data.
  check_status(PyBytes_AsStringAndSize(a[0], &data, &size));
  // `data` points into the bytes object itself, so the audio is copied now, before the call is
  // queued and the caller's reference may go.
  stt_core::Bytes audio = stt_core::Bytes::copy(std::string_view(data, static_cast<std::size_t>(size)));
  SessionCall call = [audio = std::move(audio)](tts_core::RealtimeSession& s) { return s.push_audio(audio); };
  return spawn_awaitable(session_call(session_of(self), std::move(call)));
}

Ref session_commit_input(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeSession.commit_input", {}, args, nargs, kwnames);
  return spawn_awaitable(session_call(session_of(self), [](tts_core::RealtimeSession& s) { return s.commit_input(); }));
}

Ref session_interrupt(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeSession.interrupt", {}, args, nargs, kwnames);
  return spawn_awaitable(session_call(session_of(self), [](tts_core::RealtimeSession& s) { return s.interrupt(); }));
}

Ref session_close(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeSession.close", {}, args, nargs, kwnames);
  return spawn_awaitable(close_cell(session_of(self)));
}

// As with the stream, each iterator shares the session's one cell, and events are divided among
// the iterators. An iterator also keeps the cell alive after the session object is gone.
Ref session_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeSession.events", {}, args, nargs, kwnames);
  return new_instance(RealtimeEventIterHandle{session_of(self)});
}

}  // namespace

ClassSpec ClassTraits<TtsBackendHandle>::spec() {
  ClassSpec s = tts_class_spec("TextToSpeech");
  // The signature text is separate from the parameter tables, so names, order and the keyword-only
  // mark must be kept in step with them by hand.
  s.methods = {method<tts_capabilities>("capabilities", "($self)"),
               method<tts_backend_kind>("backend_kind", "($self)"),
               method<tts_transport_kind>("transport_kind", "($self)"),
               method<tts_synthesize>("synthesize", "($self, request)"),
               method<tts_synthesize_stream>("synthesize_stream", "($self, request)"),
               method<tts_open_realtime>("open_realtime",
                                         "($self, *, voice_id=None, instructions=None, language=None, temperature=None, "
                                         "extra=None)")};
  return s;
}

ClassSpec ClassTraits<SynthesisStreamHandle>::spec() {
  ClassSpec s = tts_class_spec("SynthesisStream");
  s.methods = {method<stream_close>("close", "($self)"), method<stream_events>("events", "($self)")};
  return s;
}

ClassSpec ClassTraits<AudioChunkIterHandle>::spec() {
  ClassSpec s = tts_class_spec("AudioChunkIter");
  // `async for` reaches an iterator through these type slots, so the class needs no named methods.
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<iter_aiter<AudioChunkIterHandle>>)},
             {Py_am_anext, slot(&unary_trampoline<iter_anext<AudioChunkIterHandle, AudioChunkValue, kStreamClosed>>)}};
  return s;
}

ClassSpec ClassTraits<RealtimeSessionHandle>::spec() {
  ClassSpec s = tts_class_spec("RealtimeSession");
  // Of these, `events` alone returns its object directly; the others return awaitables.
  s.methods = {method<session_push_text>("push_text", "($self, text)"),
               method<session_push_audio>("push_audio", "($self, data)"),
               method<session_commit_input>("commit_input", "($self)"),
               method<session_interrupt>("interrupt", "($self)"),
               method<session_close>("close", "($self)"),
               method<session_events>("events", "($self)")};
  return s;
}

ClassSpec ClassTraits<RealtimeEventIterHandle>::spec() {
  ClassSpec s = tts_class_spec("RealtimeEventIter");
  // The same two templates serve the session. Its closed text is the one `session_call` uses, so
  // reads and operations on a closed session fail with the same message.
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<iter_aiter<RealtimeEventIterHandle>>)},
             {Py_am_anext, slot(&unary_trampoline<iter_anext<RealtimeEventIterHandle, RealtimeEventValue, kSessionClosed>>)}};
  return s;
}

}  // namespace kelvo::py
