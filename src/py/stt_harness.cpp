// The `stt_harness` submodule: harness specs, turns and conversations, the harness with its
// event stream, and the store round trip.
#include <fmt/format.h>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/version.hpp"
#include "py/held_item.hpp"
#include "py/stt_classes.hpp"
#include "runtime/block_on.hpp"
#include "stt_harness/conversation_store.hpp"

namespace kelvo::py {

namespace {

using CallArgs = PyObject* const*;
using stt_harness::SttConversation;
using stt_harness::SttTurn;
using stt_harness::TurnSpeaker;

// Ref::borrow is for pointers this code does not own, such as Py_None here; Ref::steal takes over
// a reference the caller was already given.
Ref none() { return Ref::borrow(Py_None); }
Ref quoted(std::string_view s) { return to_py_str(text::debug_quote(s)); }

// ---------------------------------------------------------------------------------------
// SttHarnessSpec

constexpr Param kSpecParams[] = {{"id"}, opt("version"), opt("diarization"), opt("voice_mode")};
// Omitted optional arguments become plain strings and then pass through the same parsers as values
// from the caller. SttHarnessSpec("a") therefore parses "0.1.0", "backend" and "turn_based". These
// defaults are repeated in the text_signature of the class spec, so change both together.
PyObject* spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("SttHarnessSpec", kSpecParams, args, kwargs);
  std::string id = a.get<std::string>(0);
  std::string version = a.given(1) ? a.get<std::string>(1) : std::string("0.1.0");
  std::string diarization = a.given(2) ? a.get<std::string>(2) : std::string("backend");
  std::string voice_mode = a.given(3) ? a.get<std::string>(3) : std::string("turn_based");
  stt_harness::SttHarnessSpec spec;
  spec.id = std::move(id);
  // parse_version takes a Python object, so the text, which may be the default, is turned back
  // into a Python string first.
  Ref version_text = to_py_str(version);
  spec.version = parse_version(version_text.get());
  // The checks run in the order version, diarization, voice mode, so with several bad arguments
  // the caller hears about the first of these. A policy or mode that does not parse becomes a
  // ValueError carrying the parser's own message, and raise leaves the function, so the
  // dereferences below are reached on success alone.
  auto policy = stt_harness::parse_diarization_policy(diarization);
  if (!policy) raise(PyExc_ValueError, policy.error().message);
  auto mode = stt_voice::parse_voice_mode(voice_mode);
  if (!mode) raise(PyExc_ValueError, mode.error().message);
  spec.diarization = std::move(*policy);
  spec.voice_mode = *mode;
  // type is the class Python is constructing, so it is passed on instead of naming a fixed class.
  return new_instance_of(type, SttHarnessSpecValue{std::move(spec)});
}

// The reference points into the borrowed value and must not outlive b. The one-line getters below
// pass a temporary, which lives to the end of the full expression, long enough for the result to
// be converted.
const stt_harness::SttHarnessSpec& spec_of(const Borrowed<SttHarnessSpecValue>& b) { return b->spec; }
Ref spec_id(PyObject* self) { return to_py_str(spec_of(Borrowed<SttHarnessSpecValue>(self)).id); }
Ref spec_version(PyObject* self) { return to_py_str(spec_of(Borrowed<SttHarnessSpecValue>(self)).version.to_string()); }
// The text is produced from the parsed policy, not kept from the string given to the constructor.
Ref spec_diarization(PyObject* self) { return to_py_str(spec_of(Borrowed<SttHarnessSpecValue>(self)).diarization.started_name()); }
Ref spec_voice_mode(PyObject* self) { return to_py_str(spec_of(Borrowed<SttHarnessSpecValue>(self)).voice_mode.name()); }
Ref spec_repr(PyObject* self) {
  // One borrow covers all four fields, so the text describes a single state of the spec.
  Borrowed<SttHarnessSpecValue> b(self);
  const auto& s = b->spec;
  return to_py_str(fmt::format("SttHarnessSpec(id={}, version={}, diarization={}, voice_mode={})", text::debug_quote(s.id),
                               text::debug_quote(s.version.to_string()), text::debug_quote(s.diarization.started_name()),
                               text::debug_quote(s.voice_mode.name())));
}

// ---------------------------------------------------------------------------------------
// SttTurn

const SttTurn& turn_of(const Borrowed<SttTurnValue>& b) { return b->turn; }
Ref turn_index(PyObject* self) { return to_py(turn_of(Borrowed<SttTurnValue>(self)).index); }
Ref turn_text(PyObject* self) { return to_py_str(turn_of(Borrowed<SttTurnValue>(self)).text); }
Ref turn_start(PyObject* self) { return to_py(turn_of(Borrowed<SttTurnValue>(self)).start_ms); }
Ref turn_end(PyObject* self) { return to_py(turn_of(Borrowed<SttTurnValue>(self)).end_ms); }
// A turn without a confidence reads as None, so Python can tell it from a real score of 0.0. A
// present value is widened to double, the type behind Python's float.
Ref turn_confidence(PyObject* self) {
  Borrowed<SttTurnValue> b(self);
  if (!b->turn.confidence) return none();
  return to_py(static_cast<double>(*b->turn.confidence));
}
// Final is the one state tested for; whatever else the state holds is reported as "partial".
Ref turn_state(PyObject* self) {
  return to_py_str(turn_of(Borrowed<SttTurnValue>(self)).state == stt_harness::TurnState::Final ? "final" : "partial");
}
// The tag is read only when the speaker kind is Diarized. Other kinds give None here, and
// speaker_kind tells them apart.
Ref turn_speaker_id(PyObject* self) {
  Borrowed<SttTurnValue> b(self);
  if (b->turn.speaker.kind != TurnSpeaker::Kind::Diarized) return none();
  return to_py(b->turn.speaker.tag.id);
}
Ref turn_speaker_kind(PyObject* self) { return to_py_str(turn_of(Borrowed<SttTurnValue>(self)).speaker.kind_name()); }
// The speaker is written differently from the speaker_id getter: a diarized turn with index 2 and
// speaker 1 prints index=2, speaker_id=Some(1), while the getter returns plain 1. Any other
// speaker kind prints None.
Ref turn_repr(PyObject* self) {
  Borrowed<SttTurnValue> b(self);
  const SttTurn& t = b->turn;
  const std::string speaker =
      t.speaker.kind == TurnSpeaker::Kind::Diarized ? fmt::format("Some({})", t.speaker.tag.id) : std::string("None");
  return to_py_str(fmt::format("SttTurn(index={}, speaker_id={}, text={})", t.index, speaker, text::debug_quote(t.text)));
}

// ---------------------------------------------------------------------------------------
// SttConversation

Ref conv_id(PyObject* self) { return to_py_str(Borrowed<SttConversationValue>(self)->conversation.id); }
Ref conv_language(PyObject* self) { return to_py(Borrowed<SttConversationValue>(self)->conversation.language); }
// The backend is optional; None means the conversation records no backend, otherwise its name is
// given as text.
Ref conv_backend(PyObject* self) {
  Borrowed<SttConversationValue> b(self);
  if (!b->conversation.backend) return none();
  return to_py_str(b->conversation.backend->name());
}
Ref conv_model(PyObject* self) { return to_py(Borrowed<SttConversationValue>(self)->conversation.model_id); }
Ref conv_total(PyObject* self) {
  return to_py(static_cast<double>(Borrowed<SttConversationValue>(self)->conversation.total_audio_secs));
}
Ref conv_turns(PyObject* self) {
  // The turns are copied while the borrow is open, and the borrow ends with this statement, so the
  // Python objects below are made without it. Each read of the attribute builds a new list of new
  // SttTurn objects; changing that list leaves the conversation as it was.
  std::vector<SttTurn> turns = Borrowed<SttConversationValue>(self)->conversation.turns;
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(turns.size())));
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). If making an item throws, the
    // slots after it are still null, which the list's deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(SttTurnValue{std::move(turns[i])}).release());
  }
  return list;
}
// Holds the entries stored in speaker_labels and nothing more, so a speaker without a stored label
// is absent here though effective_label can still be asked about it. The dict is built afresh, so
// writing to it does not rename anyone; rename_speaker does that.
Ref conv_labels(PyObject* self) {
  Borrowed<SttConversationValue> b(self);
  Ref dict = check(PyDict_New());
  for (const auto& [id, label] : b->conversation.speaker_labels) {
    Ref key = to_py(id);
    Ref value = to_py_str(label);
    // PyDict_SetItem takes its own references, so key and value drop theirs at the end of the
    // pass. On failure the Python error is already set, and PyErrorSet carries that fact out
    // through C++.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw PyErrorSet{};
  }
  return dict;
}

Ref conv_speaker_ids(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttConversation.speaker_ids", {}, args, nargs, kwnames);
  std::vector<std::uint8_t> ids = Borrowed<SttConversationValue>(self)->conversation.speaker_ids();
  return to_py(ids);
}

constexpr Param kSpeakerParam[] = {{"speaker_id"}};
Ref conv_effective_label(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttConversation.effective_label", kSpeakerParam, args, nargs, kwnames);
  // Speaker ids are 8-bit, so 0 to 255 is the whole range that can be asked for.
  const auto id = a.get<std::uint8_t>(0);
  return to_py_str(Borrowed<SttConversationValue>(self)->conversation.effective_label(id));
}

constexpr Param kRenameParams[] = {{"speaker_id"}, {"label"}};
Ref conv_rename(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttConversation.rename_speaker", kRenameParams, args, nargs, kwnames);
  const auto id = a.get<std::uint8_t>(0);
  std::string label = a.get<std::string>(1);
  // Both arguments are converted before this mutable borrow opens, so a bad id or label fails with
  // the conversation untouched. The borrow lasts for this one statement.
  BorrowedMut<SttConversationValue>(self)->conversation.rename_speaker(id, std::move(label));
  return none();
}

// Turns the native result into plain Python data: a dict with "user" as text and "history" as a
// list of dicts, each with "role" and "content". A history of two pairs gives a list of two such
// dicts in the same order; an empty native result gives None instead of an empty dict.
Ref conv_turn_input(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttConversation.to_turn_input", {}, args, nargs, kwnames);
  auto input = Borrowed<SttConversationValue>(self)->conversation.to_turn_input({}, stt_harness::TurnRole::User);
  if (!input) return none();
  Ref dict = check(PyDict_New());
  Ref user = to_py_str(input->user);
  // Dict insertion adds its own reference, so user keeps ownership of its own. The list slots
  // filled below work the other way and take the entry over.
  if (PyDict_SetItemString(dict.get(), "user", user.get()) < 0) throw PyErrorSet{};
  Ref history = check(PyList_New(static_cast<Py_ssize_t>(input->history.size())));
  for (std::size_t i = 0; i < input->history.size(); ++i) {
    Ref entry = check(PyDict_New());
    Ref role = to_py_str(stt_harness::turn_role_name(input->history[i].first));
    Ref content = to_py_str(input->history[i].second);
    if (PyDict_SetItemString(entry.get(), "role", role.get()) < 0) throw PyErrorSet{};
    if (PyDict_SetItemString(entry.get(), "content", content.get()) < 0) throw PyErrorSet{};
    // The entry is complete before it goes into the list, so an error while filling it drops the
    // entry and leaves this slot null.
    PyList_SET_ITEM(history.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  if (PyDict_SetItemString(dict.get(), "history", history.get()) < 0) throw PyErrorSet{};
  return dict;
}

Ref conv_to_json(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttConversation.to_json", {}, args, nargs, kwnames);
  // Declared outside the block so that it outlives the borrow. The conversation is turned into
  // JSON while borrowed, and Python objects are made from that copy after the borrow has closed.
  json::Value j;
  {
    Borrowed<SttConversationValue> b(self);
    j = stt_harness::to_json(b->conversation);
  }
  return json_to_py(j);
}

Ref conv_repr(PyObject* self) {
  Borrowed<SttConversationValue> b(self);
  return to_py_str(fmt::format("SttConversation(id={}, turns={})", text::debug_quote(b->conversation.id), b->conversation.turns.size()));
}

// ---------------------------------------------------------------------------------------
// SttEventStream

Ref harness_event_or_none(std::optional<stt_harness::SttHarnessEvent> event) {
  // An empty optional is the end-of-stream mark, so a loop in Python can call recv until it gets
  // None. A real event goes through its JSON form.
  if (!event) return none();
  return json_to_py(stt_harness::to_json(*event));
}

Ref stream_recv(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttEventStream.recv", {}, args, nargs, kwnames);
  // recv returns an awaitable, not an event. harness_event_or_none is passed along as the step
  // that turns whatever was read into a Python value.
  return spawn_awaitable(read_held(Borrowed<SttEventStreamHandle>(self)->state, &harness_event_or_none));
}
Ref stream_repr(PyObject* self) {
  // Nothing is read from the handle; the borrow is taken for the checks it makes on self, and the
  // text is the same for every stream.
  Borrowed<SttEventStreamHandle> check_type(self);
  return to_py_str("SttEventStream(handle)");
}

// ---------------------------------------------------------------------------------------
// SttHarness

constexpr Param kHarnessParams[] = {{"spec"}, {"backend"}, {"audio"}};
PyObject* harness_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("SttHarness", kHarnessParams, args, kwargs);
  // The three arguments are taken into local values, so the moves below empty these locals and not
  // the names Python passed in.
  SttHarnessSpecValue spec = a.instance<SttHarnessSpecValue>(0);
  SpeechToTextHandle backend = a.instance<SpeechToTextHandle>(1);
  AudioInputValue audio = a.instance<AudioInputValue>(2);
  // The mode has to be read here, because the next statement moves the spec into the harness.
  auto loop = std::make_unique<stt_harness::VoiceLoopStrategy>(spec.spec.voice_mode);
  // Python picks the voice mode through the spec, but the termination strategy is fixed to
  // NeverTerminate and the constructor has no argument for it.
  auto harness = std::make_shared<stt_harness::SttHarness>(std::move(spec.spec), std::move(backend.runtime), std::move(audio.input),
                                                           std::move(loop), std::make_unique<stt_harness::NeverTerminate>());
  return new_instance_of(type, SttHarnessHandle{std::move(harness)});
}

Ref harness_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttHarness.events", {}, args, nargs, kwnames);
  // Each call subscribes again and wraps the receiver in its own state, so two calls give two
  // separate streams.
  auto rx = Borrowed<SttHarnessHandle>(self)->harness->subscribe();
  return new_instance(SttEventStreamHandle{std::make_shared<SttEventStreamState>(std::move(rx))});
}

// The harness is taken by value, so the coroutine frame holds its own share and the harness stays
// alive even if Python drops its SttHarness object while the run is going on.
Task<CompletionPtr> run_harness(std::shared_ptr<stt_harness::SttHarness> h) {
  auto r = co_await stt_harness::SttHarness::run(std::move(h));
  // The coroutine body touches no Python object; both the exception and the result object are made
  // inside this completion. It is mutable because it moves the conversation out of r, which makes
  // it good for a single call.
  co_return completion([r = std::move(r)]() mutable -> Ref {
    if (!r) raise_exc(Exc::AgentError, r.error().display());
    return new_instance(SttConversationValue{std::move(*r)});
  });
}

Ref harness_run(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SttHarness.run", {}, args, nargs, kwnames);
  // The borrow ends with this statement while the run goes on. That works because run_harness
  // receives its own copy of the shared_ptr and needs nothing more from self.
  return spawn_awaitable(run_harness(Borrowed<SttHarnessHandle>(self)->harness));
}

Ref harness_repr(PyObject* self) {
  Borrowed<SttHarnessHandle> b(self);
  return to_py_str(fmt::format("SttHarness(id={})", text::debug_quote(b->harness->spec().id)));
}

// ---------------------------------------------------------------------------------------
// store_roundtrip

struct RoundTrip {
  // Text of the store error from save or load; empty when both calls succeeded.
  std::optional<std::string> failure;
  // Has meaning only when failure is empty: it tells whether load gave back a conversation.
  bool found = false;
};

Task<RoundTrip> round_trip(SttConversation conversation) {
  // The store is a local of the coroutine, so it lives across both awaits and is gone when the
  // round trip ends. Nothing carries over from one call to the next.
  stt_harness::InMemoryConversationStore store;
  // Copied before save, because the conversation is moved into the store and its id can no longer
  // be relied on afterwards.
  const std::string id = conversation.id;
  auto saved = co_await store.save(std::move(conversation));
  if (!saved) co_return RoundTrip{saved.error().display(), false};
  auto loaded = co_await store.load(id);
  if (!loaded) co_return RoundTrip{loaded.error().display(), false};
  // load answers on two levels: an error result, handled above, and an optional that may be empty.
  // An empty one is not a failure here but found = false, which the caller reports in its own
  // words.
  co_return RoundTrip{std::nullopt, loaded->has_value()};
}

constexpr Param kConversationParam[] = {{"conversation"}};
Ref fn_store_roundtrip(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("store_roundtrip", kConversationParam, args, nargs, kwnames);
  SttConversationValue copy = a.instance<SttConversationValue>(0);
  // Kept aside for the return value, since copy.conversation is moved into the coroutine below.
  std::string id = copy.conversation.id;
  // A non-null current runtime means this thread already belongs to one, and blocking it would
  // stop the work it should be running. The check comes before a new runtime is made.
  if (runtime::Runtime::current() != nullptr) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  // A private runtime for this one call; it is destroyed when the function returns.
  auto rt = runtime::Runtime::single_threaded("kelvo-stt-store");
  // The interpreter lock stays held: the round trip is in memory and never waits for Python.
  auto out = runtime::block_on(*rt, round_trip(std::move(copy.conversation)));
  // Three outcomes are told apart in order: the blocking run itself failed, the store reported an
  // error, or both calls succeeded but nothing was found. All three reach Python as ValueError
  // with different messages.
  if (!out) raise(PyExc_ValueError, out.error().to_string());
  if (out->failure) raise(PyExc_ValueError, *out->failure);
  if (!out->found) raise(PyExc_ValueError, "conversation vanished from store");
  return to_py_str(id);
}

}  // namespace

ClassSpec ClassTraits<SttHarnessSpecValue>::spec() {
  ClassSpec s;
  s.name = "SttHarnessSpec";
  s.submodule = "stt_harness";
  s.frozen = false;
  s.text_signature = "(id, version=\"0.1.0\", diarization=\"backend\", voice_mode=\"turn_based\")";
  s.getters = {getter<spec_id>("id"), getter<spec_version>("version"), getter<spec_diarization>("diarization"),
               getter<spec_voice_mode>("voice_mode")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<spec_new>)}, {Py_tp_repr, slot(&unary_trampoline<spec_repr>)}};
  return s;
}

ClassSpec ClassTraits<SttTurnValue>::spec() {
  ClassSpec s;
  s.name = "SttTurn";
  s.submodule = "stt_harness";
  s.frozen = false;
  s.getters = {getter<turn_index>("index"),           getter<turn_text>("text"),        getter<turn_start>("start_ms"),
               getter<turn_end>("end_ms"),            getter<turn_confidence>("confidence"), getter<turn_state>("state"),
               getter<turn_speaker_id>("speaker_id"), getter<turn_speaker_kind>("speaker_kind")};
  // No constructor slot is listed; in this code SttTurn objects come from SttConversation.turns.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<turn_repr>)}};
  return s;
}

ClassSpec ClassTraits<SttConversationValue>::spec() {
  ClassSpec s;
  s.name = "SttConversation";
  s.submodule = "stt_harness";
  s.frozen = false;
  s.methods = {
      method<conv_speaker_ids>("speaker_ids", "($self)", "Distinct diarized speaker ids appearing in the conversation."),
      method<conv_effective_label>("effective_label", "($self, speaker_id)",
                                   "The effective display label for a speaker id: per-conversation\n"
                                   "override, then the `speaker_{id}` fallback."),
      method<conv_rename>("rename_speaker", "($self, speaker_id, label)",
                          "Rename a speaker in-place; every turn by that speaker picks the\n"
                          "new label up via [`effective_label`]."),
      method<conv_turn_input>("to_turn_input", "($self)",
                              "Bridge to the agentic turn shape: the last turn becomes `user`,\n"
                              "the rest become `history`. Returns `None` when there are no\n"
                              "committed turns."),
      method<conv_to_json>("to_json", "($self)", "The full conversation as a plain Python value (JSON-shaped).")};
  s.getters = {getter<conv_id>("id"),       getter<conv_language>("language"), getter<conv_backend>("backend"),
               getter<conv_model>("model_id"), getter<conv_total>("total_audio_secs"), getter<conv_turns>("turns"),
               getter<conv_labels>("speaker_labels")};
  // As with SttTurn, no constructor slot is listed. The conversation objects made here come out of
  // a finished SttHarness.run.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<conv_repr>)}};
  return s;
}

ClassSpec ClassTraits<SttEventStreamHandle>::spec() {
  ClassSpec s;
  s.name = "SttEventStream";
  s.submodule = "stt_harness";
  s.frozen = false;
  s.methods = {method<stream_recv>("recv", "($self)",
                                   "Await the next `SttHarnessEvent` as a dict, or `None` once the\n"
                                   "harness has finished.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<stream_repr>)}};
  return s;
}

ClassSpec ClassTraits<SttHarnessHandle>::spec() {
  ClassSpec s;
  s.name = "SttHarness";
  s.submodule = "stt_harness";
  s.frozen = false;
  s.text_signature = "(spec, backend, audio)";
  s.methods = {method<harness_events>("events", "($self)",
                                      "Subscribe to the live `SttHarnessEvent` stream. Call before\n"
                                      "`run()` so no events are missed."),
               method<harness_run>("run", "($self)",
                                   "Drive the pipeline to completion. Async \xe2\x80\x94 returns an\n"
                                   "`SttConversation`.")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<harness_new>)}, {Py_tp_repr, slot(&unary_trampoline<harness_repr>)}};
  return s;
}

// The classes include those that events, run and turns hand back to Python, not just the ones a
// user constructs. attach comes last, so the parent receives a submodule that is already filled.
void build_stt_harness(Module& parent) {
  Module m = Module::create("stt_harness");
  m.add_class<SttHarnessSpecValue>();
  m.add_class<SttTurnValue>();
  m.add_class<SttConversationValue>();
  m.add_class<SttEventStreamHandle>();
  m.add_class<SttHarnessHandle>();
  m.add_function(function<fn_store_roundtrip>(
      "store_roundtrip", "(conversation)",
      "Round-trip a conversation through an `InMemoryConversationStore`, proving the persistence\n"
      "surface is wired, and return the stored id."));
  parent.attach(m);
}

}  // namespace kelvo::py
