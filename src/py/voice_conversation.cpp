// The voice conversation from Python: modes, options, conversation agents (the echo agent and
// Python guests), the conversation itself with its awaitable operations, and its events.
//
// A Conversation keeps its native record behind one asynchronous lock, held for the whole of
// each feed, push_text, interrupt and close, so that one conversation's operations run one at
// a time. events() puts a forwarding task between the conversation's one-time event stream and
// the Python iterator; the stream is taken at the call without the conversation lock, so
// events flow while operations run. Both channels are unbounded: a consumer that reads only
// between its own calls never blocks a turn. The forwarding task holds the conversation until
// the Python stream object is dropped, and is stopped then.
#include <functional>
#include <memory>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/format.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/voice_adapters.hpp"
#include "py/held_item.hpp"
#include "py/tts_classes.hpp"
#include "py/voice_conversation.hpp"
#include "runtime/fork_receive.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/locked_receiver.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/spawn.hpp"
#include "tts_voice/conversation.hpp"

namespace kelvo::py {

// ---- Native content of the classes ------------------------------------------------------------

struct ConversationModeValue {
  tts_voice::ConversationMode mode;
};
struct ConversationOptionsValue {
  tts_voice::ConversationOptions options;
};
struct InboundTranscriptValue {
  std::string text;
  // Stands when the constructor is called without is_final, so InboundTranscript("hi") is a final
  // transcript. The signature text in the class table states the same default and has to change
  // along with it.
  bool is_final = true;
};
struct ConversationAgentHandle {
  // Copied into a conversation when one is opened and into each respond() call, so the agent can
  // outlive this Python object.
  tts_voice::ConversationAgentPtr agent;
};
struct ConversationEventValue {
  tts_voice::ConversationEvent event;
};

// The record behind its lock, shared by the Python object, its awaitables and its event pump.
struct ConversationCell {
  explicit ConversationCell(tts_voice::Conversation c) : conv(std::move(c)) {}
  // Asynchronous because it is held across suspension points: a waiting operation suspends its
  // coroutine and does not block a runtime thread.
  runtime::AsyncMutex lock;
  // Feeding, pushing text, interrupting and closing reach this under the lock above; events()
  // calls it without that lock and relies on the record's own slot lock.
  tts_voice::Conversation conv;
};
struct ConversationHandle {
  std::shared_ptr<ConversationCell> cell;
  // A copy taken when the conversation is wrapped, so the mode getter and the repr answer at once,
  // even while an operation holds the conversation lock.
  tts_voice::ConversationMode mode;
};

// The receiving end of a forwarding channel and the pump that fills it. The pump holds the
// conversation, so it must not outlive every reader: when the last holder of this (the Python
// stream object, or a read of it still in flight) lets go, the pump is stopped, and the
// conversation is released with it. In a forked child the pump is the parent's: reads give
// what it forwarded before the fork, then a refusal once, then the end.
class ForwardedItems {
 public:
  using Item = tts_voice::ConversationItem;
  ForwardedItems(runtime::mpsc::Receiver<Item> rx, runtime::JoinHandle<void> pump)
      : rx_(std::move(rx)), pump_(std::move(pump)) {}
  // Needed to carry the object into the shared reader in conv_events. The moved-from object is
  // still destroyed and still reaches abort(), so a moved-from JoinHandle has to accept that call
  // as doing nothing.
  ForwardedItems(ForwardedItems&&) noexcept = default;
  // Assigning over a live object would replace its pump handle without going through the
  // destructor's abort(), so assignment is ruled out.
  ForwardedItems& operator=(ForwardedItems&&) = delete;
  // Stopping the pump explicitly matters when the conversation is quiet. The pump would otherwise
  // notice that its reader has gone at the next try_send, and while it waits for an item that may
  // not come it keeps the conversation alive.
  ~ForwardedItems() {
    if (!made_.forked_away()) pump_.abort();  // in a forked child there is no pump to stop
  }

  Task<std::optional<Item>> next() {
    return runtime::next_unless_forked(made_, rx_, [] {
      // The refusal is built as an item in its error state, not as an empty optional, so the
      // Python reader sees a RuntimeError first and the end of iteration afterwards.
      return Item(boost::system::in_place_error,
                  stt_core::SttError::transport(stt_core::made_before_fork("", "conversation")));
    });
  }

 private:
  runtime::mpsc::Receiver<Item> rx_;
  runtime::JoinHandle<void> pump_;
  // Made along with the object, in the process that spawned the pump, and carried over by a move.
  // Both the destructor and next() consult it.
  runtime::ForkStamp made_;
};

// Reads take turns (runtime/locked_receiver.hpp), and a read whose awaitable was cancelled as
// its item came in gives the item back.
using ForwardedEvents = runtime::LockedReader<ForwardedItems>;
struct ConversationEventStreamHandle {
  // Shared so that a read in flight can hold its own reference. The pump stops when the last of
  // these references goes, which may be later than the moment Python drops the stream object.
  std::shared_ptr<ForwardedEvents> events;
};

// Declares the specialisations ahead of the code that uses them: an explicit specialisation must
// be declared before a use that would instantiate the primary template. The spec() bodies stand at
// the end of the file because they name functions defined in between. A new class needs a line
// here, a spec() there and an add_class call in add_voice_conversations.
#define KELVO_VOICE_CLASS(T) \
  template <>                \
  struct ClassTraits<T> {    \
    static ClassSpec spec(); \
  };
KELVO_VOICE_CLASS(ConversationModeValue)
KELVO_VOICE_CLASS(ConversationOptionsValue)
KELVO_VOICE_CLASS(InboundTranscriptValue)
KELVO_VOICE_CLASS(ConversationAgentHandle)
KELVO_VOICE_CLASS(ConversationEventValue)
KELVO_VOICE_CLASS(ConversationHandle)
KELVO_VOICE_CLASS(ConversationEventStreamHandle)
#undef KELVO_VOICE_CLASS

namespace {

using CallArgs = PyObject* const*;
using tts_voice::Conversation;
using tts_voice::ConversationItem;
using tts_voice::ConversationMode;

Ref none() { return Ref::borrow(Py_None); }
// Lower case, so the repr of a transcript shows is_final=true and not Python's True.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// The lock, or the cancellation that ended the wait for it, thrown on.
Task<runtime::MutexGuard> take(runtime::AsyncMutex& mutex) {
  auto locking = mutex.lock();
  auto guard = co_await std::move(locking);
  // Turning a failed wait into an exception lets callers treat the code after their co_await as
  // running with the lock held; there is no second result for them to test.
  if (!guard) throw boost::system::system_error(guard.error());
  // Ownership of the lock passes to the caller, whose guard releases it on destruction.
  co_return std::move(*guard);
}

// Nothing is raised here. The result is a function that raises when it is run, so a coroutine can
// return a failure as an ordinary value. The lambda owns its text because the error object it was
// taken from is gone by then.
CompletionPtr fail_with(std::string text) {
  return completion([text = std::move(text)]() -> Ref { raise(PyExc_RuntimeError, text); });
}

// A success carries no value, so it becomes None in Python. The error text is taken out now, while
// `r` is still alive, since the completion runs after the calling coroutine has ended.
CompletionPtr done_or_error(const stt_core::SttResult<void>& r) {
  if (!r) return fail_with(r.error().display());
  return completion([]() -> Ref { return none(); });
}

// "None", or "Some(\"text\")" with the text debug-quoted.
std::string optional_quoted(const std::optional<std::string>& v) {
  // Keeps an unset field apart from an empty one: no value gives None, while an empty string gives
  // Some("").
  return v ? fmt::format("Some({})", text::debug_quote(*v)) : std::string("None");
}

// The class tables of this file all start from this record, so the submodule name and the frozen
// flag are set in one place; a table then adds its own methods, getters and slots.
ClassSpec voice_class(const char* name, const char* doc = "") {
  ClassSpec s;
  s.name = name;
  s.submodule = "voice";
  s.doc = doc;
  s.frozen = false;
  return s;
}

// The `bytes` content of a parameter (a subclass too); any other object is the binding
// layer's TypeError naming the parameter.
stt_core::Bytes bytes_argument(const Args& a, std::size_t i) {
  // PyBytes_Check accepts bytes and its subclasses. A bytearray or a memoryview is refused here,
  // although it also holds bytes.
  if (!PyBytes_Check(a[i])) {
    try {
      // Sets the plain conversion error and throws. The exception is caught straight away so that
      // prefix_type_error can add the name of the parameter to the error already set.
      raise_cannot_convert(a[i], "PyBytes");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(i);
    }
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Because a size pointer is passed, zero bytes inside the data are accepted and counted. That
  // matters for PCM, where silence is commonly a run of zeros.
  check_status(PyBytes_AsStringAndSize(a[i], &data, &size));
  // `data` points into the Python object, which the awaitable does not keep alive. The copy lets
  // the audio be used after this call has returned.
  return stt_core::Bytes::copy(std::string_view(data, static_cast<std::size_t>(size)));
}

// ---- ConversationMode ---------------------------------------------------------------------------

Ref mode_object(ConversationMode mode) { return new_instance(ConversationModeValue{mode}); }

Ref mode_turn_based(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ConversationMode.turn_based", {}, args, nargs, kwnames);
  return mode_object(ConversationMode::TurnBased);
}
Ref mode_unified_realtime(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ConversationMode.unified_realtime", {}, args, nargs, kwnames);
  return mode_object(ConversationMode::UnifiedRealtime);
}
Ref mode_kind(PyObject* self) {
  return to_py_str(tts_voice::conversation_mode_name(Borrowed<ConversationModeValue>(self)->mode));
}
Ref mode_repr(PyObject* self) {
  return to_py_str(
      fmt::format("ConversationMode.{}", tts_voice::conversation_mode_name(Borrowed<ConversationModeValue>(self)->mode)));
}

// ---- ConversationOptions ------------------------------------------------------------------------

constexpr Param kOptionParams[] = {kwonly("voice_id"), kwonly("instructions"), kwonly("language"), kwonly("extra")};

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ConversationOptions", kOptionParams, args, kwargs);
  tts_voice::ConversationOptions o;
  // These three fields are optionals, so one left out stays distinct from one set to an empty
  // string; the repr shows that difference.
  o.voice_id = a.get_opt<std::string>(0);
  o.instructions = a.get_opt<std::string>(1);
  o.language = a.get_opt<std::string>(2);
  // Converted once, at construction. Changing the original dict afterwards does not alter the
  // options, and a value that cannot be written as JSON fails here, not when a conversation is
  // opened.
  if (!a.none(3)) o.extra = py_to_json(a[3]);
  // Uses the type Python passed in, not a fixed class, so that constructing a subclass gives an
  // instance of that subclass.
  return new_instance_of(type, ConversationOptionsValue{std::move(o)});
}
Ref options_voice_id(PyObject* self) { return to_py(Borrowed<ConversationOptionsValue>(self)->options.voice_id); }
Ref options_instructions(PyObject* self) {
  return to_py(Borrowed<ConversationOptionsValue>(self)->options.instructions);
}
Ref options_language(PyObject* self) { return to_py(Borrowed<ConversationOptionsValue>(self)->options.language); }
Ref options_extra(PyObject* self) {
  // Copied into a local so that the borrow ends with this statement, before json_to_py builds
  // Python objects. Each read of `extra` gives a fresh object, so editing the returned dict leaves
  // the options as they were.
  std::optional<json::Value> extra = Borrowed<ConversationOptionsValue>(self)->options.extra;
  if (!extra) return none();
  return json_to_py(*extra);
}
// `extra` is left out of the text, so two options that differ in that field alone print the same.
Ref options_repr(PyObject* self) {
  Borrowed<ConversationOptionsValue> b(self);
  const auto& o = b->options;
  return to_py_str(fmt::format("ConversationOptions(voice_id={}, instructions={}, language={})",
                               optional_quoted(o.voice_id), optional_quoted(o.instructions),
                               optional_quoted(o.language)));
}

// ---- InboundTranscript --------------------------------------------------------------------------

constexpr Param kTranscriptParams[] = {{"text"}, opt("is_final")};

PyObject* transcript_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("InboundTranscript", kTranscriptParams, args, kwargs);
  InboundTranscriptValue v;
  v.text = a.get<std::string>(0);
  // When is_final is not given the assignment is skipped and the default of the struct stands.
  if (a.given(1)) v.is_final = a.get<bool>(1);
  return new_instance_of(type, std::move(v));
}
Ref transcript_text(PyObject* self) { return to_py_str(Borrowed<InboundTranscriptValue>(self)->text); }
Ref transcript_is_final(PyObject* self) { return to_py(Borrowed<InboundTranscriptValue>(self)->is_final); }
Ref transcript_repr(PyObject* self) {
  Borrowed<InboundTranscriptValue> b(self);
  // InboundTranscript("hi") prints as InboundTranscript(text="hi", is_final=true).
  return to_py_str(fmt::format("InboundTranscript(text={}, is_final={})", text::debug_quote(b->text), bool_text(b->is_final)));
}

// ---- ConversationAgent ----------------------------------------------------------------------------

Task<CompletionPtr> run_respond(tts_voice::ConversationAgentPtr agent, std::string turn) {
  auto replying = agent->respond(std::move(turn));
  auto reply = co_await std::move(replying);
  if (!reply) co_return fail_with(reply.error().display());
  // The reply is moved into the completion as native text, and the Python string is made when the
  // completion runs.
  co_return completion([text = std::move(*reply)]() -> Ref { return to_py_str(text); });
}

constexpr Param kUserTurnParam[] = {{"user_turn"}};
Ref agent_respond(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ConversationAgent.respond", kUserTurnParam, args, nargs, kwnames);
  // Converted before the coroutine is created, so a wrong argument type raises at the call and not
  // at the await.
  std::string turn = a.get<std::string>(0);
  return spawn_awaitable(run_respond(Borrowed<ConversationAgentHandle>(self)->agent, std::move(turn)));
}
Ref agent_repr(PyObject* self) {
  // The borrow checks the type of `self` and nothing more; the text is the same for an echo agent
  // and a guest.
  Borrowed<ConversationAgentHandle> check_type(self);
  return to_py_str("ConversationAgent(handle)");
}

Ref fn_noop_agent(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("noop_agent", {}, args, nargs, kwnames);
  // Each call makes a separate echo agent.
  return new_instance(ConversationAgentHandle{std::make_shared<tts_voice::EchoAgent>()});
}

constexpr Param kKeyParam[] = {{"key"}};
Ref fn_agent_from_factory(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("conversation_agent_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The factory is looked up under any of the three kinds while the handle is being made, so the
  // conversation later works with a target that is already resolved.
  guest::GuestTarget target = guest::require_guest_factory({"conversation_agent", "conv_agent", "agent"}, key);
  return new_instance(ConversationAgentHandle{std::make_shared<guest::GuestConversationAgent>(std::move(target))});
}

// ---- ConversationEvent --------------------------------------------------------------------------

namespace ce = tts_voice::conversation_events;

Ref event_kind(PyObject* self) {
  return to_py_str(tts_voice::conversation_event_kind(Borrowed<ConversationEventValue>(self)->event));
}
// Just two variants carry text, the user's turn and the assistant's. The others give None instead
// of raising, so a consumer can read `text` without testing `kind` first. event_is_final tests the
// same two variants, and a new variant with text would need both getters extended.
Ref event_text(PyObject* self) {
  Borrowed<ConversationEventValue> b(self);
  if (auto* e = std::get_if<ce::UserSpoke>(&b->event)) return to_py_str(e->text);
  if (auto* e = std::get_if<ce::AssistantText>(&b->event)) return to_py_str(e->text);
  return none();
}
Ref event_is_final(PyObject* self) {
  Borrowed<ConversationEventValue> b(self);
  if (auto* e = std::get_if<ce::UserSpoke>(&b->event)) return to_py(e->is_final);
  if (auto* e = std::get_if<ce::AssistantText>(&b->event)) return to_py(e->is_final);
  // None means that the event has no such flag, which is different from False, an unfinished text.
  // Both are falsy in Python, so a caller that cares must test for None.
  return none();
}
Ref event_audio(PyObject* self) {
  // Filled from inside the borrow and used after it has ended, so the audio object is created
  // without the event being borrowed. The event keeps its own chunk, and `audio` can be read more
  // than once.
  std::optional<tts_core::AudioChunk> chunk;
  {
    Borrowed<ConversationEventValue> b(self);
    if (auto* e = std::get_if<ce::AssistantAudio>(&b->event)) chunk = e->chunk;
  }
  if (!chunk) return none();
  return new_instance(AudioChunkValue{std::move(*chunk)});
}
Ref event_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ConversationEvent.to_dict", {}, args, nargs, kwnames);
  // The borrow is a temporary that ends with this statement; the Python dict is then built from
  // the JSON value alone.
  json::Value v = tts_voice::to_json(Borrowed<ConversationEventValue>(self)->event);
  return json_to_py(v);
}
Ref event_repr(PyObject* self) {
  return to_py_str(
      fmt::format("ConversationEvent.{}", tts_voice::conversation_event_kind(Borrowed<ConversationEventValue>(self)->event)));
}

// ---- Conversation ---------------------------------------------------------------------------------

Ref conversation_object(Conversation c) {
  // Read before the move: the members in the braces below are initialised from left to right, so
  // calling c.mode() there would ask a conversation that has already been moved into the cell.
  const ConversationMode mode = c.mode();
  return new_instance(ConversationHandle{std::make_shared<ConversationCell>(std::move(c)), mode});
}

// Native copies of what the Python arguments refer to. Once this is filled, an opening coroutine
// can run without touching the argument objects again.
struct Opening {
  tts_core::TextToSpeechPtr tts;
  tts_voice::ConversationAgentPtr agent;
  tts_voice::ConversationOptions options;
};

// `tts, agent, [mode,] options=None`; `options_at` is where the options stand.
Opening opening_arguments(const Args& a, std::size_t options_at) {
  Opening o;
  o.tts = a.instance<TtsBackendHandle>(0).backend;
  o.agent = a.instance<ConversationAgentHandle>(1).agent;
  // With no options the default-made record stays in place, so the openings below do not have to
  // handle a missing one.
  if (!a.none(options_at)) o.options = a.instance<ConversationOptionsValue>(options_at).options;
  return o;
}

// Both branches end in a completion, so the Python object is made after the native opening has
// succeeded. The turn-based branch awaits nothing; the realtime one waits for its session and
// turns a failed opening into a RuntimeError.
Task<CompletionPtr> run_open(Opening o, ConversationMode mode) {
  if (mode == ConversationMode::TurnBased) {
    // Held through a pointer because a lambda's call operator is const by default: a conversation
    // captured by value could not be moved out of it, while one reached through a captured pointer
    // can. That move empties the pointee, so the completion must run no more than once.
    auto c = std::make_shared<Conversation>(
        Conversation::open_turn_based(std::move(o.tts), std::move(o.agent), std::move(o.options)));
    co_return completion([c]() -> Ref { return conversation_object(std::move(*c)); });
  }
  auto opening = Conversation::open_unified_realtime(std::move(o.tts), std::move(o.agent), std::move(o.options));
  auto opened = co_await std::move(opening);
  // A failed opening holds no conversation, so this must return before `*opened` is moved from
  // below.
  if (!opened) co_return fail_with(opened.error().display());
  auto c = std::make_shared<Conversation>(std::move(*opened));
  co_return completion([c]() -> Ref { return conversation_object(std::move(*c)); });
}

constexpr Param kOpenParams[] = {{"tts"}, {"agent"}, opt("options")};
constexpr Param kOpenModeParams[] = {{"tts"}, {"agent"}, {"mode"}, opt("options")};

Ref conv_open_turn_based(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.open_turn_based", kOpenParams, args, nargs, kwnames);
  Opening o = opening_arguments(a, 2);
  // No coroutine here: Python receives the conversation itself and must not await it. The same
  // mode reached through `open` is awaitable.
  return conversation_object(Conversation::open_turn_based(std::move(o.tts), std::move(o.agent), std::move(o.options)));
}

Ref conv_open_unified_realtime(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.open_unified_realtime", kOpenParams, args, nargs, kwnames);
  // opening_arguments runs before the coroutine is spawned, so a wrong argument raises at the
  // call, while a failed session shows up at the await.
  return spawn_awaitable(run_open(opening_arguments(a, 2), ConversationMode::UnifiedRealtime));
}

Ref conv_open(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.open", kOpenModeParams, args, nargs, kwnames);
  Opening o = opening_arguments(a, 3);
  const ConversationMode mode = a.instance<ConversationModeValue>(2).mode;
  // Turn-based mode goes through the coroutine too, although it has nothing to wait for, so the
  // caller can await the result without knowing the mode.
  return spawn_awaitable(run_open(std::move(o), mode));
}

// Copies the pointer and lets the borrow go. An operation started from it keeps the conversation
// alive even if Python drops the object before the operation ends.
std::shared_ptr<ConversationCell> cell_of(PyObject* self) { return Borrowed<ConversationHandle>(self)->cell; }

using ConversationCall = std::function<Task<stt_core::SttResult<void>>(Conversation&)>;

// Holds the conversation lock for the whole native operation.
Task<CompletionPtr> conversation_call(std::shared_ptr<ConversationCell> cell, ConversationCall call) {
  auto taking = take(cell->lock);
  runtime::MutexGuard guard = co_await std::move(taking);
  // The native task may refer to data captured by the lambda, such as the audio or the text.
  // `call` stays in the frame until the task has been awaited, so those captures outlast it.
  auto calling = call(cell->conv);
  auto r = co_await std::move(calling);
  // The result is turned into a completion while the lock is still held; a native error becomes a
  // RuntimeError at the await and does not end the conversation's record.
  co_return done_or_error(r);
}

// Separate from conversation_call because the native close gives no result to inspect: once it has
// been awaited, Python gets None. It queues on the same lock, so a push_text that is already
// running finishes first.
Task<CompletionPtr> conversation_close(std::shared_ptr<ConversationCell> cell) {
  auto taking = take(cell->lock);
  runtime::MutexGuard guard = co_await std::move(taking);
  auto closing = cell->conv.close();
  co_await std::move(closing);
  co_return completion([]() -> Ref { return none(); });
}

constexpr Param kPcmParam[] = {{"pcm_bytes"}};
Ref conv_feed(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.feed", kPcmParam, args, nargs, kwnames);
  // Checked and copied at the call. A caller may reuse or drop its buffer as soon as feed()
  // returns, even if the operation then waits behind another one.
  stt_core::Bytes audio = bytes_argument(a, 0);
  ConversationCall call = [audio = std::move(audio)](Conversation& c) { return c.push_audio(audio); };
  return spawn_awaitable(conversation_call(cell_of(self), std::move(call)));
}

constexpr Param kTextParam[] = {{"text"}};
Ref conv_push_text(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.push_text", kTextParam, args, nargs, kwnames);
  std::string text = a.get<std::string>(0);
  // The text travels inside the lambda, since the operation may start well after this function has
  // returned.
  ConversationCall call = [text = std::move(text)](Conversation& c) { return c.push_text(text); };
  return spawn_awaitable(conversation_call(cell_of(self), std::move(call)));
}

Ref conv_interrupt(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.interrupt", {}, args, nargs, kwnames);
  // Nothing to capture: the conversation is handed in by conversation_call once the lock is held.
  return spawn_awaitable(conversation_call(cell_of(self), [](Conversation& c) { return c.interrupt(); }));
}

Ref conv_close(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.close", {}, args, nargs, kwnames);
  return spawn_awaitable(conversation_close(cell_of(self)));
}

// Forwards every item of the conversation's event stream until the stream ends or the reading
// side is dropped (which stops this task at once). It holds the conversation until then.
Task<void> conversation_event_pump(std::shared_ptr<ConversationCell> cell, tts_voice::ConversationStreamPtr native,
                                   runtime::mpsc::Sender<ConversationItem> forward) {
  for (;;) {
    auto next = native->next();
    auto item = co_await std::move(next);
    // The end of the stream is an empty optional. An item that holds an error is not the end: it
    // is forwarded like an event, and the loop goes on to the next item.
    if (!item) co_return;
    // The channel is unbounded, so a refused send cannot mean that it is full.
    if (!forward.try_send(std::move(*item))) co_return;  // the reader has gone: the item is dropped
  }
}

// The conversation's stream is taken here, at the call, under the record's own short slot
// lock (never held while waiting or running Python), rather than by the task under the
// conversation lock: so the first events() call is the one that gets the events even when two
// calls follow each other, or an operation holds the conversation lock meanwhile.
Ref conv_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Conversation.events", {}, args, nargs, kwnames);
  // Kept as a local because it is needed twice: to take the stream here and then to be moved into
  // the pump. The move has to come last.
  auto cell = cell_of(self);
  tts_voice::ConversationStreamPtr native = cell->conv.events();
  // The two ends part here: the sender goes to the pump and the receiver to the object Python
  // reads from. Neither the cell nor the pump refers to that object, so dropping it is enough to
  // stop the pump, with no cycle of owners in the way.
  auto [tx, rx] = runtime::mpsc::unbounded_channel<ConversationItem>();
  auto pump =
      runtime::spawn(bridge_runtime(), conversation_event_pump(std::move(cell), std::move(native), std::move(tx)));
  // Receiver and pump handle are put into one object so that they are released together. It is a
  // temporary that is moved into the shared reader, which is why ForwardedItems has a move
  // constructor.
  auto forwarded = std::make_shared<ForwardedEvents>(ForwardedItems(std::move(rx), std::move(pump)));
  return new_instance(ConversationEventStreamHandle{std::move(forwarded)});
}

// Answers from the handle's own copy without waiting, whatever the conversation is doing.
Ref conv_mode(PyObject* self) { return mode_object(Borrowed<ConversationHandle>(self)->mode); }
Ref conv_repr(PyObject* self) {
  return to_py_str(
      fmt::format("Conversation(mode={})", tts_voice::conversation_mode_name(Borrowed<ConversationHandle>(self)->mode)));
}

// ---- ConversationEventStream ------------------------------------------------------------------

Ref conversation_event_or_stop(std::optional<ConversationItem> item) {
  if (!item) raise(PyExc_StopAsyncIteration, "");
  if (!*item) raise(PyExc_RuntimeError, item->error().display());
  return new_instance(ConversationEventValue{std::move(**item)});
}

Ref stream_aiter(PyObject* self) {
  // Borrowed for the type check alone; the stream is its own iterator, so a second `async for`
  // over it continues instead of starting again.
  Borrowed<ConversationEventStreamHandle> check_type(self);
  return Ref::borrow(self);
}
Ref stream_anext(PyObject* self) {
  // The reader pointer is copied into the read, so the pump keeps running for a pending read even
  // when the stream object itself is gone.
  return spawn_awaitable(read_held(Borrowed<ConversationEventStreamHandle>(self)->events, &conversation_event_or_stop));
}

}  // namespace

// ---- Class tables --------------------------------------------------------------------------

ClassSpec ClassTraits<ConversationModeValue>::spec() {
  ClassSpec s = voice_class("ConversationMode",
                            "`ConversationMode` \u2014 `TurnBased` (caller drives user turns via\n"
                            "text or pushed audio + a separate STT) or `UnifiedRealtime` (a\n"
                            "single backend such as OpenAI Realtime / Gemini Live transcribes\n"
                            "inbound audio and emits assistant audio).");
  // The two static methods are the way to get a mode; there is no constructor slot in this table.
  s.methods = {static_method<mode_turn_based>("turn_based", "()", "The turn-based mode."),
               static_method<mode_unified_realtime>("unified_realtime", "()", "The unified-realtime mode.")};
  s.getters = {getter<mode_kind>("kind")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<mode_repr>)}};
  return s;
}

ClassSpec ClassTraits<ConversationOptionsValue>::spec() {
  ClassSpec s = voice_class("ConversationOptions",
                            "Options of a voice conversation, mirroring the voice layer's own record. Every\n"
                            "field is optional; `extra` is any Python object that `json.dumps` can write,\n"
                            "kept as a JSON value.");
  // This text is written by hand. The parsing is done with kOptionParams, so a field added there
  // has to be added here and to the getters as well.
  s.text_signature = "(*, voice_id=None, instructions=None, language=None, extra=None)";
  s.getters = {getter<options_voice_id>("voice_id"), getter<options_instructions>("instructions"),
               getter<options_language>("language"), getter<options_extra>("extra")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<options_new>)}, {Py_tp_repr, slot(&unary_trampoline<options_repr>)}};
  return s;
}

ClassSpec ClassTraits<InboundTranscriptValue>::spec() {
  ClassSpec s = voice_class("InboundTranscript",
                            "A transcribed user utterance. The voice layer reports it as its user-spoke\n"
                            "conversation event (the counterpart of a realtime inbound transcript); this\n"
                            "free-standing value lets callers build expected transcripts in tests and\n"
                            "mocks even when no realtime backend is wired up.");
  s.text_signature = "(text, is_final=True)";
  s.getters = {getter<transcript_text>("text"), getter<transcript_is_final>("is_final")};
  // The constructor goes through new_trampoline, which hands transcript_new the type being
  // constructed, along with the arguments.
  s.slots = {{Py_tp_new, slot(&new_trampoline<transcript_new>)}, {Py_tp_repr, slot(&unary_trampoline<transcript_repr>)}};
  return s;
}

ClassSpec ClassTraits<ConversationAgentHandle>::spec() {
  ClassSpec s = voice_class("ConversationAgent",
                            "A handle on a shared conversation agent, the writer of a conversation's\n"
                            "replies. Made by `noop_agent()` (an echo agent) or\n"
                            "`conversation_agent_from_factory(key)` (a Python guest registered through\n"
                            "`guest.register_conversation_agent_factory(...)`).");
  s.methods = {method<agent_respond>("respond", "($self, user_turn)",
                                     "Drives the agent directly with a finalised user turn and resolves to the\n"
                                     "assistant's textual reply. Usable on its own; in a conversation the agent is\n"
                                     "asked from inside `push_text`. Awaitable.")};
  // No constructor slot: agents come from the two module functions registered at the end of this
  // file.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<agent_repr>)}};
  return s;
}

ClassSpec ClassTraits<ConversationEventValue>::spec() {
  ClassSpec s = voice_class("ConversationEvent",
                            "Discriminated event emitted from a `Conversation`'s event stream.\n"
                            "The variants correspond to `ConversationEvent` in `tts-voice`.");
  s.methods = {method<event_to_dict>("to_dict", "($self)")};
  // The getters are shared by all variants, so a field that an event lacks reads as None instead
  // of being absent.
  s.getters = {getter<event_kind>("kind"), getter<event_text>("text"), getter<event_is_final>("is_final"),
               getter<event_audio>("audio")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<event_repr>)}};
  return s;
}

ClassSpec ClassTraits<ConversationHandle>::spec() {
  ClassSpec s = voice_class(
      "Conversation",
      "Bidirectional voice session built on a `TextToSpeech` handle and a\n"
      "`ConversationAgent`. Construct with one of the static methods:\n\n"
      "- `Conversation.open_turn_based(tts, agent, options=None)` \u2014 works\n"
      "  with any TTS backend. Caller drives the conversation by\n"
      "  `push_text(...)` (typically the finalised output of a separate\n"
      "  STT pipeline). The `feed(...)` method is a no-op in this mode.\n"
      "- `Conversation.open_unified_realtime(tts, agent, options=None)` \u2014\n"
      "  opens a `RealtimeSession` against a backend such as OpenAI\n"
      "  Realtime / Gemini Live / ElevenLabs ConvAI. Caller drives audio\n"
      "  in via `feed(...)`; the session forwards transcripts and\n"
      "  assistant audio to `events()`.\n\n"
      "A single `Conversation.open(tts, agent, mode, options=None)` shortcut\n"
      "dispatches on the `ConversationMode`.");
  // The signature strings do not drive parsing; the parameter tables next to the functions do. An
  // argument changed in one has to be changed in the other, and for the openings the index passed
  // to opening_arguments must follow.
  s.methods = {
      static_method<conv_open_turn_based>("open_turn_based", "(tts, agent, options=None)",
                                          "Opens a turn-based conversation at once (synchronous): no realtime session\n"
                                          "is established up front."),
      static_method<conv_open_unified_realtime>(
          "open_unified_realtime", "(tts, agent, options=None)",
          "Opens a unified-realtime conversation. Must be awaited; resolves once the\n"
          "backend's realtime session is established."),
      static_method<conv_open>("open", "(tts, agent, mode, options=None)",
                               "Dispatches on `mode` to one of the two openings. Always awaitable, because the\n"
                               "unified-realtime branch must await the session."),
      method<conv_feed>("feed", "($self, pcm_bytes)",
                        "Pushes raw PCM or container-framed audio bytes (copied at the call). Only\n"
                        "meaningful in unified-realtime mode; in turn-based mode it resolves at once\n"
                        "and does nothing. Awaitable."),
      method<conv_push_text>("push_text", "($self, text)",
                             "Pushes a finalised user turn: in turn-based mode it drives the agent and the\n"
                             "speech pipeline; in unified-realtime mode it forwards a text utterance to the\n"
                             "session. Awaitable."),
      method<conv_interrupt>("interrupt", "($self)", "Sends a barge-in to the backend session. Awaitable."),
      method<conv_close>("close", "($self)", "Closes the conversation; idempotent, later calls do nothing. Awaitable."),
      method<conv_events>("events", "($self)",
                          "The async iterator over the conversation's events. The events form a\n"
                          "single-consumer channel: a second call returns an iterator that yields no\n"
                          "events.")};
  s.getters = {getter<conv_mode>("mode", "The mode cached at construction.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<conv_repr>)}};
  return s;
}

ClassSpec ClassTraits<ConversationEventStreamHandle>::spec() {
  ClassSpec s = voice_class("ConversationEventStream",
                            "Async iterator over `ConversationEvent`s.");
  // The two slots together make the object usable directly in `async for`.
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<stream_aiter>)}, {Py_am_anext, slot(&unary_trampoline<stream_anext>)}};
  return s;
}

// Adds to a module that the caller has already created and attaches afterwards. Classes whose
// objects come from elsewhere, such as events and streams, are registered too, which gives them a
// name in `voice`.
void add_voice_conversations(Module& m) {
  m.add_class<ConversationModeValue>();
  m.add_class<ConversationOptionsValue>();
  m.add_class<ConversationAgentHandle>();
  m.add_class<InboundTranscriptValue>();
  m.add_class<ConversationEventValue>();
  m.add_class<ConversationHandle>();
  m.add_class<ConversationEventStreamHandle>();
  m.add_function(function<fn_noop_agent>("noop_agent", "()", "The built-in echo agent: replies \"(echo) {user_turn}\"."));
  m.add_function(function<fn_agent_from_factory>(
      "conversation_agent_from_factory", "(key)",
      "Materialises a Python-registered ConversationAgent, looking the target up under\n"
      "one of the kinds `conversation_agent` / `conv_agent` / `agent` for guest\n"
      "convenience."));
}

}  // namespace kelvo::py
