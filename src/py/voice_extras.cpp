// The `voice_extras` submodule: voice-activity detectors, diarizers and phonemizers, built in
// or written in Python, and their two records. Failures of the awaitable methods raise
// AgentError with the speech error's display text.
#include <mutex>

#include <fmt/format.h>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/blocking.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/method.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/voice_adapters.hpp"
#include "py/voice_extras_classes.hpp"
#include "stt_diarize_sherpa/mock_diarizer.hpp"
#include "tts_core/mock.hpp"

namespace kelvo::py {

// A detector is touched by one is_speech at a time.
struct VadCell {
  // Takes sole ownership of the detector. The mutex can be neither copied nor moved, so a cell is
  // made in place with make_shared and then shared by pointer.
  explicit VadCell(std::unique_ptr<stt_voice::Vad> v) : vad(std::move(v)) {}
  // Timed, because vad_is_speech waits for it in short slices and looks for Ctrl-C between them; a
  // plain mutex could not be given a timeout.
  std::timed_mutex m;
  std::unique_ptr<stt_voice::Vad> vad;
};
// Holds the cell through a shared pointer so that a running is_speech can keep its own copy, and
// with it the mutex it has locked, whatever happens to the Python object.
struct VadHandle {
  std::shared_ptr<VadCell> cell;
};
// The pointer is shared with the task started by diarize, which may still be running after Python
// has dropped the handle.
struct DiarizerHandle {
  stt_core::SpeakerDiarizerPtr diarizer;
};
struct PhonemizerHandle {
  tts_core::PhonemizerPtr phonemizer;
};

template <>
struct ClassTraits<VadHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<DiarizerHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<PhonemizerHandle> {
  static ClassSpec spec();
};

namespace {

using CallArgs = PyObject* const*;

// Settings common to the five classes here. Callers fill in methods, getters and slots afterwards,
// plus a text signature for the two records that Python can construct.
ClassSpec extras_class(const char* name) {
  ClassSpec s;
  s.name = name;
  s.submodule = "voice_extras";
  s.frozen = false;
  return s;
}

// Carries a failure out of a coroutine as plain text. The exception is raised when the completion
// is called, so the coroutine itself sets no Python error.
CompletionPtr agent_error(std::string text) {
  return completion([text = std::move(text)]() -> Ref { raise_exc(Exc::AgentError, text); });
}

Ref handle_repr(const char* text) { return to_py_str(text); }

// ---- DiarizationSpan ------------------------------------------------------------------------------

constexpr Param kSpanParams[] = {{"start_ms"}, {"end_ms"}, {"speaker_id"}, opt("confidence")};
// The indexes passed to get follow the order of kSpanParams, so reordering that table means
// changing the numbers here as well. A value that does not fit its field's type is refused by the
// conversion, before an instance exists.
PyObject* span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("DiarizationSpan", kSpanParams, args, kwargs);
  stt_core::DiarizationSpan span;
  span.start_ms = a.get<std::uint32_t>(0);
  span.end_ms = a.get<std::uint32_t>(1);
  span.speaker_id = a.get<std::uint8_t>(2);
  span.confidence = a.get_opt<float>(3);
  return new_instance_of(type, DiarizationSpanValue{span});
}
Ref span_start(PyObject* self) { return to_py(Borrowed<DiarizationSpanValue>(self)->span.start_ms); }
Ref span_end(PyObject* self) { return to_py(Borrowed<DiarizationSpanValue>(self)->span.end_ms); }
Ref span_speaker(PyObject* self) { return to_py(Borrowed<DiarizationSpanValue>(self)->span.speaker_id); }
Ref span_confidence(PyObject* self) {
  const auto c = Borrowed<DiarizationSpanValue>(self)->span.confidence;
  // A missing confidence is reported as None, which keeps it distinct from a real confidence of
  // 0.0.
  if (!c) return Ref::borrow(Py_None);
  // Widening to double keeps the exact 32-bit value, so a confidence given as 0.1 reads back in
  // Python as 0.10000000149011612.
  return to_py(static_cast<double>(*c));
}
Ref span_repr(PyObject* self) {
  const auto s = Borrowed<DiarizationSpanValue>(self)->span;
  // The text differs from the constructor's form: a present confidence is wrapped in Some(...),
  // and the id is labelled speaker. A span of 0 to 2500 ms for speaker 1 without confidence prints
  // as DiarizationSpan(start_ms=0, end_ms=2500, speaker=1, confidence=None).
  const std::string confidence = s.confidence ? fmt::format("Some({})", text::debug_f32(*s.confidence)) : "None";
  return to_py_str(fmt::format("DiarizationSpan(start_ms={}, end_ms={}, speaker={}, confidence={})", s.start_ms,
                               s.end_ms, s.speaker_id, confidence));
}

// ---- PhonemizedText -------------------------------------------------------------------------------

constexpr Param kPhonemizedParams[] = {{"ipa"}, {"tokens"}};
// Both arguments are converted into a local value first, so a bad token list raises without
// leaving a half-built object. The count of tokens is not compared with the text.
PyObject* phonemized_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PhonemizedText", kPhonemizedParams, args, kwargs);
  tts_core::PhonemizedText t;
  t.ipa = a.get<std::string>(0);
  t.tokens = a.get<std::vector<std::string>>(1);
  return new_instance_of(type, PhonemizedTextValue{std::move(t)});
}
Ref phonemized_ipa(PyObject* self) { return to_py_str(Borrowed<PhonemizedTextValue>(self)->text.ipa); }
Ref phonemized_tokens(PyObject* self) { return to_py(Borrowed<PhonemizedTextValue>(self)->text.tokens); }
Ref phonemized_repr(PyObject* self) {
  Borrowed<PhonemizedTextValue> b(self);
  // Prints the number of tokens rather than the tokens, which keeps the text short for long input:
  // two tokens show as tokens=2.
  return to_py_str(fmt::format("PhonemizedText(ipa={}, tokens={})", text::debug_quote(b->text.ipa), b->text.tokens.size()));
}

// ---- Vad ------------------------------------------------------------------------------------------

constexpr Param kVadParams[] = {{"frame"}, {"sample_rate"}};
Ref vad_is_speech(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Vad.is_speech", kVadParams, args, nargs, kwnames);
  // The samples are copied out of the Python object before the wait, so another thread changing
  // the list meanwhile does not affect this call.
  const auto frame = a.get<std::vector<float>>(0);
  const auto rate = a.get<std::uint32_t>(1);
  // The borrow ends with this statement and the copied pointer carries on. Holding the borrow
  // through the wait would tie up the Python object for as long as another thread keeps the
  // detector.
  std::shared_ptr<VadCell> cell = Borrowed<VadHandle>(self)->cell;
  // Created unlocked, since the waiting below does the locking. From then on this object owns the
  // lock and releases it on return and on an exception alike.
  std::unique_lock<std::timed_mutex> lock(cell->m, std::defer_lock);
  // Another thread may hold the detector while its Python code runs; waiting here with the
  // interpreter lock would keep that thread from ever finishing. The wait is that of a
  // blocking call: on the main thread Ctrl-C ends it (giving up the turn) with
  // KeyboardInterrupt.
  bool gave_up = false;
  // The first function reports whether the wait is over, the second is run to abandon it. gave_up
  // is tested first so that an abandoned call does not go on to take the mutex. Once try_lock_for
  // has succeeded it must not be called again, because locking an already owned unique_lock
  // throws.
  detail::wait_for_task([&](std::chrono::milliseconds timeout) { return gave_up || lock.try_lock_for(timeout); },
                        [&] { gave_up = true; });
  // The detector may change its state during the call, so the lock stays held until the result has
  // been turned into a Python object.
  return to_py(cell->vad->is_speech(frame, rate));
}

// ---- Diarizer -------------------------------------------------------------------------------------

Task<CompletionPtr> run_diarize(stt_core::SpeakerDiarizerPtr diarizer, stt_core::PcmAudio audio) {
  // Both parameters are taken by value and so live in the coroutine frame until the task ends. The
  // detached work can therefore refer to the audio and the diarizer across the co_await; making
  // either a reference would leave it dangling once diarizer_diarize returns.
  auto diarizing = diarizer->diarize(audio);
  auto spans = co_await std::move(diarizing);
  if (!spans) co_return agent_error(spans.error().display());
  // The spans are moved into the completion and the Python list is built when that runs. The
  // coroutine body touches no Python object, so it does not depend on holding the interpreter
  // lock.
  co_return completion([spans = std::move(*spans)]() -> Ref {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // PyList_SET_ITEM takes over the reference, hence release(). If a later new_instance throws,
      // the list is freed with its remaining slots still null, which Python's list destructor
      // accepts.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(DiarizationSpanValue{spans[i]}).release());
    }
    return list;
  });
}

constexpr Param kDiarizeParams[] = {{"samples"}, {"sample_rate"}, opt("channels")};
// Arguments are converted before the task is spawned, so a wrong type raises from the call itself,
// while a diarizer failure shows up when the result is awaited.
Ref diarizer_diarize(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Diarizer.diarize", kDiarizeParams, args, nargs, kwnames);
  stt_core::PcmAudio audio;
  audio.samples = a.get<std::vector<float>>(0);
  audio.sample_rate = a.get<std::uint32_t>(1);
  // Left out, channels means mono. The same default is written in the signature text of the
  // Diarizer spec, and the two must be changed together.
  audio.channels = a.get_or<std::uint16_t>(2, 1);
  return spawn_awaitable(run_diarize(Borrowed<DiarizerHandle>(self)->diarizer, std::move(audio)));
}

// ---- Phonemizer -----------------------------------------------------------------------------------

Task<CompletionPtr> run_phonemize(tts_core::PhonemizerPtr phonemizer, std::string text, std::string language) {
  // The strings are handed over, while the phonemizer parameter stays in this frame and keeps the
  // object alive until the await below has finished.
  auto phonemizing = phonemizer->phonemize(std::move(text), std::move(language));
  auto out = co_await std::move(phonemizing);
  if (!out) co_return agent_error(out.error().display());
  // mutable lets the result be moved into the Python object instead of copied, so this completion
  // can deliver its value once. The one in run_diarize copies its spans and has no such limit.
  co_return completion([out = std::move(*out)]() mutable -> Ref { return new_instance(PhonemizedTextValue{std::move(out)}); });
}

constexpr Param kPhonemizeParams[] = {{"text"}, opt("language")};
Ref phonemizer_phonemize(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Phonemizer.phonemize", kPhonemizeParams, args, nargs, kwnames);
  std::string text = a.get<std::string>(0);
  // The default is repeated in the signature and help text of the Phonemizer spec, which are
  // documentation and do not feed this line.
  std::string language = a.given(1) ? a.get<std::string>(1) : std::string("en-us");
  return spawn_awaitable(run_phonemize(Borrowed<PhonemizerHandle>(self)->phonemizer, std::move(text), std::move(language)));
}

// ---- Functions ------------------------------------------------------------------------------------

constexpr Param kMockDiarizerParams[] = {opt("chunk_secs"), opt("n_speakers")};
// With the defaults, five seconds of audio give 0 to 2.5 s for speaker 0 and 2.5 to 5 s for
// speaker 1.
Ref fn_mock_diarizer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mock_diarizer", kMockDiarizerParams, args, nargs, kwnames);
  const float chunk = a.get_or<float>(0, 2.5f);
  const auto speakers = a.get_or<std::uint8_t>(1, 2);
  // A chunk that never advances would make diarize loop for ever: refused.
  auto made = stt_diarize_sherpa::MockDiarizer::make(chunk, speakers);
  // A refused setting surfaces here as ValueError, before a handle exists, rather than later from
  // an awaited diarize.
  if (!made) raise(PyExc_ValueError, made.error());
  return new_instance(DiarizerHandle{std::move(*made)});
}

constexpr Param kSherpaParams[] = {{"segmentation_model"}, {"embedding_model"}, opt("num_speakers"), opt("use_gpu")};
Ref fn_sherpa_diarizer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  // The arguments are still converted, and the values dropped, so a missing or mistyped argument
  // gets its usual error before the NotImplementedError.
  Args a("sherpa_diarizer", kSherpaParams, args, nargs, kwnames);
  (void)a.get<std::string>(0);
  (void)a.get<std::string>(1);
  (void)a.get_opt<std::uint8_t>(2);
  (void)a.get_or<bool>(3, false);
  raise(PyExc_NotImplementedError,
        "sherpa_diarizer requires building kelvo-agents-py-bindings with --features stt-diarize-sherpa-onnx");
}

Ref fn_diarizer_from_factory(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr static Param kKey[] = {{"key"}};
  Args a("diarizer_from_factory", kKey, args, nargs, kwnames);
  // The lookup by key is done once, here, and the handle keeps the target it got. Later diarize
  // calls go to that target without consulting the key again.
  auto target = guest::require_guest_factory("diarizer", a.get<std::string>(0));
  return new_instance(DiarizerHandle{std::make_shared<guest::GuestDiarizer>(std::move(target))});
}

constexpr Param kEnergyParams[] = {opt("threshold")};
Ref fn_energy_vad(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("energy_vad", kEnergyParams, args, nargs, kwnames);
  // The threshold is compared with a frame's RMS level: a frame of constant 0.02 has level 0.02
  // and counts as speech at the default, one of constant 0.005 does not.
  const float threshold = a.get_or<float>(0, 0.01f);
  // A new cell per call means two detectors have separate mutexes and do not wait for one another.
  return new_instance(VadHandle{std::make_shared<VadCell>(std::make_unique<stt_voice::EnergyVad>(threshold))});
}

constexpr Param kSileroParams[] = {{"_model_path"}, opt("sample_rate"), opt("chunk_size"), opt("threshold")};
Ref fn_silero_vad(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  // As in fn_sherpa_diarizer, argument errors come before the NotImplementedError. The defaults
  // below therefore have no effect beyond matching the published signature.
  Args a("silero_vad", kSileroParams, args, nargs, kwnames);
  (void)a.get<std::string>(0);
  (void)a.get_or<std::uint32_t>(1, 16000);
  (void)a.get_or<std::uint64_t>(2, 512);
  (void)a.get_or<float>(3, 0.5f);
  raise(PyExc_NotImplementedError, "silero_vad requires building kelvo-agents-py-bindings with --features stt-vad-silero");
}

Ref fn_vad_from_factory(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr static Param kKey[] = {{"key"}};
  Args a("vad_from_factory", kKey, args, nargs, kwnames);
  auto target = guest::require_guest_factory("vad", a.get<std::string>(0));
  // The Python-written detector gets the same cell as a built-in one, so its code runs with the
  // cell's mutex held and sees one is_speech at a time.
  return new_instance(VadHandle{std::make_shared<VadCell>(std::make_unique<guest::GuestVad>(std::move(target)))});
}

Ref fn_mock_phonemizer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  // There is nothing to read, but parsing against an empty parameter list is what turns away stray
  // arguments.
  Args a("mock_phonemizer", {}, args, nargs, kwnames);
  return new_instance(PhonemizerHandle{std::make_shared<tts_core::MockPhonemizer>()});
}

Ref fn_phonemizer_from_factory(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr static Param kKey[] = {{"key"}};
  Args a("phonemizer_from_factory", kKey, args, nargs, kwnames);
  auto target = guest::require_guest_factory("phonemizer", a.get<std::string>(0));
  return new_instance(PhonemizerHandle{std::make_shared<guest::GuestPhonemizer>(std::move(target))});
}

Ref diarizer_repr(PyObject* self) {
  // The borrowed value is not used; the borrow is made for the check that self really is a
  // Diarizer. The two functions below do the same for their classes.
  Borrowed<DiarizerHandle> check_type(self);
  return handle_repr("Diarizer(handle)");
}
Ref vad_repr(PyObject* self) {
  Borrowed<VadHandle> check_type(self);
  return handle_repr("Vad(handle)");
}
Ref phonemizer_repr(PyObject* self) {
  Borrowed<PhonemizerHandle> check_type(self);
  return handle_repr("Phonemizer(handle)");
}

}  // namespace

ClassSpec ClassTraits<DiarizationSpanValue>::spec() {
  ClassSpec s = extras_class("DiarizationSpan");
  s.text_signature = "(start_ms, end_ms, speaker_id, confidence=None)";
  // Getters without setters: the attributes can be read but not assigned from Python, so a span
  // keeps the values it was built with.
  s.getters = {getter<span_start>("start_ms"), getter<span_end>("end_ms"), getter<span_speaker>("speaker_id"),
               getter<span_confidence>("confidence")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<span_new>)}, {Py_tp_repr, slot(&unary_trampoline<span_repr>)}};
  return s;
}

// There is no Py_tp_new slot here, unlike in the two record classes: instances come from
// mock_diarizer and diarizer_from_factory, which supply the native object a handle needs.
ClassSpec ClassTraits<DiarizerHandle>::spec() {
  ClassSpec s = extras_class("Diarizer");
  s.methods = {method<diarizer_diarize>("diarize", "($self, samples, sample_rate, channels=1)",
                                        "`diarize(samples, sample_rate, channels=1)` \u2014 returns a list of\n"
                                        "`DiarizationSpan`. Awaitable.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<diarizer_repr>)}};
  return s;
}

ClassSpec ClassTraits<VadHandle>::spec() {
  ClassSpec s = extras_class("Vad");
  // Not awaitable, unlike the methods of Diarizer and Phonemizer: the call blocks its thread until
  // the detector has answered.
  s.methods = {method<vad_is_speech>("is_speech", "($self, frame, sample_rate)",
                                     "`is_speech(frame, sample_rate)` \u2014 returns `True` if the frame\n"
                                     "is likely speech. `frame` is a list of f32 PCM samples (mono).")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<vad_repr>)}};
  return s;
}

ClassSpec ClassTraits<PhonemizedTextValue>::spec() {
  ClassSpec s = extras_class("PhonemizedText");
  s.text_signature = "(ipa, tokens)";
  s.getters = {getter<phonemized_ipa>("ipa"), getter<phonemized_tokens>("tokens")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<phonemized_new>)}, {Py_tp_repr, slot(&unary_trampoline<phonemized_repr>)}};
  return s;
}

ClassSpec ClassTraits<PhonemizerHandle>::spec() {
  ClassSpec s = extras_class("Phonemizer");
  s.methods = {method<phonemizer_phonemize>("phonemize", "($self, text, language=\"en-us\")",
                                            "`phonemize(text, language=\"en-us\")` \u2014 returns a `PhonemizedText`.\n"
                                            "Awaitable.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<phonemizer_repr>)}};
  return s;
}

// Classes are added before the functions that return their instances, and the module is attached
// last, so an exception on the way leaves the parent without a partly filled submodule.
void build_voice_extras(Module& parent) {
  Module m = Module::create("voice_extras");
  m.add_class<DiarizationSpanValue>();
  m.add_class<DiarizerHandle>();
  m.add_class<VadHandle>();
  m.add_class<PhonemizedTextValue>();
  m.add_class<PhonemizerHandle>();
  m.add_function(function<fn_mock_diarizer>("mock_diarizer", "(chunk_secs=2.5, n_speakers=2)",
                                            "A diarizer that cuts the audio into spans of `chunk_secs` seconds with the\n"
                                            "speaker cycling from 0. `chunk_secs` must be positive."));
  m.add_function(function<fn_sherpa_diarizer>("sherpa_diarizer",
                                              "(segmentation_model, embedding_model, num_speakers=None, use_gpu=False)",
                                              "Not part of this build: raises NotImplementedError."));
  m.add_function(function<fn_diarizer_from_factory>("diarizer_from_factory", "(key)",
                                                    "The diarizer registered in Python under (\"diarizer\", key)."));
  m.add_function(function<fn_energy_vad>("energy_vad", "(threshold=0.01)",
                                         "A detector that reports speech when a frame's RMS level reaches `threshold`."));
  m.add_function(function<fn_silero_vad>("silero_vad", "(_model_path, sample_rate=16000, chunk_size=512, threshold=0.5)",
                                         "Not part of this build: raises NotImplementedError."));
  m.add_function(function<fn_vad_from_factory>("vad_from_factory", "(key)",
                                               "The detector registered in Python under (\"vad\", key)."));
  m.add_function(function<fn_mock_phonemizer>("mock_phonemizer", "()",
                                              "A phonemizer that makes every non-whitespace character a token."));
  m.add_function(function<fn_phonemizer_from_factory>("phonemizer_from_factory", "(key)",
                                                      "The phonemizer registered in Python under (\"phonemizer\", key)."));
  parent.attach(m);
}

}  // namespace kelvo::py
