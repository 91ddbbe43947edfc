// The `voice` submodule: voice modes, voice events and voice sessions over a live
// transcription session; the conversation classes that follow them are in voice_conversation.cpp.
#include <fmt/format.h>

#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/held_item.hpp"
#include "py/stt_classes.hpp"
#include "py/voice_conversation.hpp"

namespace kelvo::py {

namespace {

using CallArgs = PyObject* const*;

Ref none() { return Ref::borrow(Py_None); }

// ---------------------------------------------------------------------------------------
// VoiceMode

Ref mode_live(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  // The empty parameter list means this factory takes nothing from the caller; Args is still built
  // so that the call is checked under the method's own name.
  Args a("VoiceMode.live", {}, args, nargs, kwnames);
  return new_instance(VoiceModeValue{stt_voice::VoiceMode::live()});
}
constexpr Param kSilenceParam[] = {{"silence_ms"}};
Ref mode_turn_based(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("VoiceMode.turn_based", kSilenceParam, args, nargs, kwnames);
  // The pause is read as an unsigned 32-bit number of milliseconds, so the mode can carry 0 to
  // 4294967295.
  return new_instance(VoiceModeValue{stt_voice::VoiceMode::turn_based(a.get<std::uint32_t>(0))});
}
Ref mode_kind(PyObject* self) { return to_py_str(Borrowed<VoiceModeValue>(self)->mode.name()); }
// A live mode has no pause to report and gives None, while turn_based(700) gives 700. The
// is_live() test comes first so that a number is not shown for a mode it has no meaning in.
Ref mode_silence(PyObject* self) {
  Borrowed<VoiceModeValue> m(self);
  if (m->mode.is_live()) return none();
  return to_py(m->mode.silence_ms);
}
Ref mode_repr(PyObject* self) {
  Borrowed<VoiceModeValue> m(self);
  if (m->mode.is_live()) return to_py_str("VoiceMode.Live");
  // For turn_based(700) this is "VoiceMode.TurnBased(silence_ms=700)". The variant names here are
  // not the Python method names, so the text cannot be evaluated back into a mode.
  return to_py_str(fmt::format("VoiceMode.TurnBased(silence_ms={})", m->mode.silence_ms));
}

// ---------------------------------------------------------------------------------------
// VoiceEvent

Ref event_kind(PyObject* self) { return to_py_str(stt_voice::voice_event_kind(Borrowed<VoiceEventValue>(self)->event)); }
Ref event_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("VoiceEvent.to_dict", {}, args, nargs, kwnames);
  // Declared outside the block so that it outlives the borrow: the event is turned into JSON while
  // borrowed, and the borrow has ended by the time json_to_py creates Python objects.
  json::Value j;
  {
    Borrowed<VoiceEventValue> e(self);
    j = stt_voice::to_json(e->event);
  }
  return json_to_py(j);
}
Ref event_repr(PyObject* self) { return to_py_str(stt_voice::repr(Borrowed<VoiceEventValue>(self)->event)); }

// ---------------------------------------------------------------------------------------
// VoiceSession

constexpr std::string_view kAlreadyConsumed = "StreamingSession already consumed (e.g. by VoiceSession.open)";

// Takes the live session out of its slot and starts the voice session's task on the runtime
// this runs on.
Task<std::shared_ptr<VoiceCell>> open_voice(std::shared_ptr<SessionCell> cell, stt_voice::VoiceMode mode) {
  auto guard = co_await cell->slot.lock();
  // A wait for the lock that fails leaves as an exception, which keeps it apart from the null
  // result below: null means that the wait succeeded but the slot was empty.
  if (!guard) throw boost::system::system_error(guard.error());
  if (!cell->session) co_return nullptr;
  // Moving the pointer out empties the slot while the lock is held. Of two opens on one stream,
  // the second therefore meets the null test above and cannot start a second voice session on the
  // same transcription session.
  stt_core::StreamingSessionPtr session = std::move(cell->session);
  // The session now belongs to this coroutine, so the slot can be released before the voice
  // session is opened, and others waiting for it do not wait for that too.
  guard->unlock();
  auto executor = runtime::detail::base_executor(co_await boost::asio::this_coro::executor);
  co_return std::make_shared<VoiceCell>(stt_voice::VoiceSession::open(executor, std::move(session), mode));
}

constexpr Param kOpenParams[] = {{"stream"}, {"mode"}};
// Synchronous, unlike close: the calling thread waits for open_voice and gets the session itself,
// not an awaitable.
Ref session_open(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("VoiceSession.open", kOpenParams, args, nargs, kwnames);
  StreamingSessionHandle stream = a.instance<StreamingSessionHandle>(0);
  // Both arguments are converted before the stream is touched, so a wrong mode raises while the
  // live session is still in its slot and the stream stays usable.
  VoiceModeValue mode = a.instance<VoiceModeValue>(1);
  std::shared_ptr<VoiceCell> voice = block_on_bridge(open_voice(std::move(stream.cell), mode.mode));
  // Null is how open_voice reports a stream whose session was taken earlier. The Python error is
  // raised here, back in the calling thread, and not inside the coroutine.
  if (!voice) raise(PyExc_RuntimeError, kAlreadyConsumed);
  return new_instance(VoiceSessionHandle{std::move(voice)});
}

Ref session_mode(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("VoiceSession.mode", {}, args, nargs, kwnames);
  // The mode never changes after open: it is read without waiting for readers.
  return new_instance(VoiceModeValue{Borrowed<VoiceSessionHandle>(self)->cell->session.mode()});
}

Ref session_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("VoiceSession.events", {}, args, nargs, kwnames);
  // The iterator shares the session's cell and its single reader. Two calls give two iterators
  // over one source, not two copies of the events: an event read through one is not seen by the
  // other.
  return new_instance(VoiceEventIterHandle{Borrowed<VoiceSessionHandle>(self)->cell});
}

Task<CompletionPtr> close_voice(std::shared_ptr<VoiceCell> cell) {
  // Cancelling reaches the task directly, so close never waits behind a pending read.
  cell->session.close();
  co_return completion([] { return none(); });
}

Ref session_close(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("VoiceSession.close", {}, args, nargs, kwnames);
  return spawn_awaitable(close_voice(Borrowed<VoiceSessionHandle>(self)->cell));
}

Ref stop_iteration() { raise(PyExc_StopAsyncIteration, ""); }

// Unwraps two layers in order. An empty optional is the end of the stream and becomes
// StopAsyncIteration; an item holding an error raises that error; otherwise the double dereference
// moves the event out into its Python object. The outer test must come first, because the second
// one dereferences the optional.
Ref voice_event_or_stop(std::optional<stt_voice::VoiceItem> item) {
  if (!item) return stop_iteration();
  if (!*item) raise_stt_error(item->error());
  return new_instance(VoiceEventValue{std::move(**item)});
}

Ref iter_aiter(PyObject* self) {
  // Borrowed for its type check alone. The object is its own async iterator, so `async for` goes
  // on reading from where earlier reads stopped.
  Borrowed<VoiceEventIterHandle> check_type(self);
  return Ref::borrow(self);
}
Ref iter_anext(PyObject* self) {
  // The cell is copied out of the handle so that the read owns it. The aliasing pointer below
  // points at the reader but counts as an owner of the whole cell, so a read in flight survives
  // Python dropping both the iterator and the session.
  std::shared_ptr<VoiceCell> cell = Borrowed<VoiceEventIterHandle>(self)->cell;
  // The reader lives as long as its cell.
  std::shared_ptr<runtime::LockedReader<VoiceEvents>> reader(cell, &cell->events);
  return spawn_awaitable(read_held(std::move(reader), &voice_event_or_stop));
}

}  // namespace

ClassSpec ClassTraits<VoiceModeValue>::spec() {
  ClassSpec s;
  s.name = "VoiceMode";
  s.submodule = "voice";
  s.frozen = false;
  // These two static methods are how Python gets a mode: the table has no constructor slot.
  s.methods = {static_method<mode_live>("live", "()"), static_method<mode_turn_based>("turn_based", "(silence_ms)")};
  s.getters = {getter<mode_kind>("kind"), getter<mode_silence>("silence_ms")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<mode_repr>)}};
  return s;
}

ClassSpec ClassTraits<VoiceEventValue>::spec() {
  ClassSpec s;
  s.name = "VoiceEvent";
  s.submodule = "voice";
  s.frozen = false;
  s.methods = {method<event_to_dict>("to_dict", "($self)")};
  s.getters = {getter<event_kind>("kind")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<event_repr>)}};
  return s;
}

ClassSpec ClassTraits<VoiceSessionHandle>::spec() {
  ClassSpec s;
  s.name = "VoiceSession";
  s.submodule = "voice";
  s.frozen = false;
  s.methods = {method<session_events>("events", "($self)"), method<session_close>("close", "($self)"),
               method<session_mode>("mode", "($self)"), static_method<session_open>("open", "(stream, mode)")};
  return s;
}

ClassSpec ClassTraits<VoiceEventIterHandle>::spec() {
  ClassSpec s;
  s.name = "VoiceEventIter";
  s.submodule = "voice";
  s.frozen = false;
  // Both slots sit on one class, since the object returned by events() serves as iterable and
  // iterator alike.
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<iter_aiter>)}, {Py_am_anext, slot(&unary_trampoline<iter_anext>)}};
  return s;
}

void build_voice(Module& parent) {
  Module m = Module::create("voice");
  m.add_class<VoiceModeValue>();
  m.add_class<VoiceEventValue>();
  m.add_class<VoiceSessionHandle>();
  m.add_class<VoiceEventIterHandle>();
  // The conversation classes go into the same module object, before it is attached to the parent,
  // so `voice` is complete when the parent receives it.
  add_voice_conversations(m);
  parent.attach(m);
}

}  // namespace kelvo::py
