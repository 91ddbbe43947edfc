// The `tts` submodule: text-to-speech value classes, the factory functions of every backend,
// the speaking tool and the voice skills. The live objects (TextToSpeech, streams, sessions
// and their iterators) are in tts_handles.cpp.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/skill_classes.hpp"
#include "py/stt_classes.hpp"
#include "py/tool_classes.hpp"
#include "py/tts_classes.hpp"
#include "tts_core/mock.hpp"
#include "tts_runtime_elevenlabs/runner.hpp"
#include "tts_runtime_gemini_live/runner.hpp"
#include "tts_runtime_kokoro/runner.hpp"
#include "tts_runtime_moss/runner.hpp"
#include "tts_runtime_openai/runner.hpp"
#include "tts_runtime_openai_realtime/runner.hpp"
#include "tts_runtime_piper/runner.hpp"
#include "tts_runtime_xtts/runner.hpp"
#include "tts_tool/speak_tool.hpp"
#include "tts_tool/voice_skills.hpp"

namespace kelvo::py {

namespace {

using CallArgs = PyObject* const*;

// Lower case on purpose of the repr format: a true flag reads `true`, not Python's `True`.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// The record's JSON form as a dict; a form that cannot be written raises RuntimeError with
// the writer's message.
Ref dict_of(const stt_core::SttResult<json::Value>& v) {
  // The dereference on the next line relies on raise() leaving by exception when there is no
  // value.
  if (!v) raise(PyExc_RuntimeError, v.error().message());
  return json_to_py(*v);
}

// ---------------------------------------------------------------------------------------
// Capabilities

const tts_core::Capabilities& caps_of(const Borrowed<TtsCapabilitiesValue>& b) { return b->caps; }

// One getter body for all the bool capabilities. The member pointer is a template argument, so
// each field yields a function of its own that getter<> can take at compile time, with no field
// lookup at run time.
template <bool tts_core::Capabilities::*Field>
Ref caps_flag(PyObject* self) {
  Borrowed<TtsCapabilitiesValue> b(self);
  return to_py(caps_of(b).*Field);
}

// The optional counterpart of caps_flag: None for an empty field, a Python number otherwise. T
// must be the exact element type of the field, because the type of the member pointer is built
// from it; a wrong T in the getter table does not compile.
template <class T, std::optional<T> tts_core::Capabilities::*Field>
Ref caps_optional(PyObject* self) {
  Borrowed<TtsCapabilitiesValue> b(self);
  const auto& v = caps_of(b).*Field;
  if (!v) return Ref::borrow(Py_None);
  // Widened to one floating and one integer type before conversion, so a std::uint8_t holding 2
  // reaches to_py as the 64-bit number 2 and not as a character-sized type.
  if constexpr (std::is_floating_point_v<T>) return to_py(static_cast<double>(*v));
  else return to_py(static_cast<std::uint64_t>(*v));
}

// Voice cloning is not a plain flag, so it takes the JSON route: Python sees whatever shape
// to_json gives this part of the record, as it does inside to_dict().
Ref caps_voice_cloning(PyObject* self) {
  Borrowed<TtsCapabilitiesValue> b(self);
  return json_to_py(tts_core::to_json(caps_of(b).voice_cloning));
}

// The empty parameter list declares that the method takes nothing besides self. The same pattern
// serves the other argument-less methods below.
Ref caps_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Capabilities.to_dict", {}, args, nargs, kwnames);
  Borrowed<TtsCapabilitiesValue> b(self);
  return json_to_py(tts_core::to_json(caps_of(b)));
}

// Shows five of the sixteen capabilities, some under shorter names: `voicegen` is
// voicegen_from_text, `sfx` is sound_effects and `realtime` is realtime_bidirectional. Code that
// needs the full record should use to_dict().
Ref caps_repr(PyObject* self) {
  Borrowed<TtsCapabilitiesValue> b(self);
  const tts_core::Capabilities& c = caps_of(b);
  // fmt prints a std::uint8_t as a number, so a limit of 2 reads `dialogue=Some(2)` and an empty
  // field reads `dialogue=None`.
  const std::string dialogue = c.dialogue_multispeaker ? fmt::format("Some({})", *c.dialogue_multispeaker) : "None";
  return to_py_str(fmt::format("Capabilities(plain_tts={}, voicegen={}, dialogue={}, sfx={}, realtime={})", bool_text(c.plain_tts),
                               bool_text(c.voicegen_from_text), dialogue, bool_text(c.sound_effects),
                               bool_text(c.realtime_bidirectional)));
}

// ---------------------------------------------------------------------------------------
// AudioOutput

Ref out_duration(PyObject* self) { return to_py(static_cast<double>(Borrowed<AudioOutputValue>(self)->output.duration_secs)); }
Ref out_chars(PyObject* self) { return to_py(Borrowed<AudioOutputValue>(self)->output.characters_processed); }
// Python gets the name of the backend as a str, not an enum or a handle.
Ref out_backend(PyObject* self) { return to_py_str(Borrowed<AudioOutputValue>(self)->output.backend.name()); }
Ref out_model_id(PyObject* self) { return to_py(Borrowed<AudioOutputValue>(self)->output.model_id); }
Ref out_voice_id(PyObject* self) { return to_py(Borrowed<AudioOutputValue>(self)->output.voice_id_used); }
Ref out_cost(PyObject* self) {
  const auto& cost = Borrowed<AudioOutputValue>(self)->output.cost_usd;
  // None means that no cost is known for this output; a cost of zero is a present value and comes
  // back as 0.0.
  if (!cost) return Ref::borrow(Py_None);
  return to_py(static_cast<double>(*cost));
}
Ref out_rate(PyObject* self) { return to_py(Borrowed<AudioOutputValue>(self)->output.sample_rate); }
Ref out_channels(PyObject* self) { return to_py(Borrowed<AudioOutputValue>(self)->output.channels); }

// Builds a new list of Python floats on each call, one object per sample. At 16000 samples a
// second, ten seconds of mono audio make 160000 floats, so callers should keep the result and not
// call this in a loop.
Ref out_samples(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AudioOutput.samples", {}, args, nargs, kwnames);
  Borrowed<AudioOutputValue> b(self);
  const std::vector<float>& samples = b->output.samples;
  // PyList_New leaves its slots null, so the list must not reach Python code before the loop has
  // filled each of them.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(samples.size())));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(). If a float cannot be allocated,
    // check() throws first and the list is freed with its remaining slots null, which list
    // deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(samples[i])).release());
  }
  return list;
}

// Copies the data into a Python bytes object. The length is passed explicitly, so zero bytes
// inside the audio do not cut it short, and an empty view gives `b""`.
Ref bytes_of(std::string_view data) {
  return check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

Ref out_container_bytes(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AudioOutput.container_bytes", {}, args, nargs, kwnames);
  Borrowed<AudioOutputValue> b(self);
  // No container at all is None, which callers can tell apart from a container of zero length,
  // given as `b""`.
  if (!b->output.container_bytes) return Ref::borrow(Py_None);
  return bytes_of(b->output.container_bytes->view());
}

// The JSON conversion of an AudioOutput hands back a plain value, so it needs no dict_of(), unlike
// the one for realtime events.
Ref out_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AudioOutput.to_dict", {}, args, nargs, kwnames);
  return json_to_py(tts_core::to_json(Borrowed<AudioOutputValue>(self)->output));
}

Ref out_repr(PyObject* self) {
  Borrowed<AudioOutputValue> b(self);
  const tts_core::AudioOutput& o = b->output;
  // The id goes through debug_quote so that it stands in the repr as a quoted string; without a
  // voice id the text is a bare `None`.
  const std::string voice = o.voice_id_used ? fmt::format("Some({})", text::debug_quote(*o.voice_id_used)) : "None";
  return to_py_str(fmt::format("AudioOutput(backend={}, secs={}, voice={})", o.backend.name(), text::fixed_f32(o.duration_secs, 2),
                               voice));
}

// ---------------------------------------------------------------------------------------
// AudioChunk

Ref chunk_seq(PyObject* self) { return to_py(Borrowed<AudioChunkValue>(self)->chunk.seq); }
Ref chunk_is_final(PyObject* self) { return to_py(Borrowed<AudioChunkValue>(self)->chunk.is_final); }

Ref chunk_bytes(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AudioChunk.bytes", {}, args, nargs, kwnames);
  return bytes_of(Borrowed<AudioChunkValue>(self)->chunk.bytes.view());
}

// Gives the number of bytes, not the data, to keep the repr short: a chunk of 4096 bytes reads
// `AudioChunk(seq=0, bytes=4096, is_final=false)`.
Ref chunk_repr(PyObject* self) {
  Borrowed<AudioChunkValue> b(self);
  return to_py_str(fmt::format("AudioChunk(seq={}, bytes={}, is_final={})", b->chunk.seq, b->chunk.bytes.size(),
                               bool_text(b->chunk.is_final)));
}

// ---------------------------------------------------------------------------------------
// RealtimeEvent

Ref event_kind(PyObject* self) { return to_py_str(tts_core::realtime_event_kind(Borrowed<RealtimeEventValue>(self)->event)); }

// Writing an event as JSON can fail, so the result goes through dict_of(), which turns the failure
// into a RuntimeError.
Ref event_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RealtimeEvent.to_dict", {}, args, nargs, kwnames);
  return dict_of(tts_core::to_json(Borrowed<RealtimeEventValue>(self)->event));
}

// Only the kind is shown, with the same text as the `kind` getter; the payload has to be read
// through to_dict().
Ref event_repr(PyObject* self) {
  return to_py_str(fmt::format("RealtimeEvent.{}", tts_core::realtime_event_kind(Borrowed<RealtimeEventValue>(self)->event)));
}

// ---------------------------------------------------------------------------------------
// Voices and requests

constexpr Param kIdParam[] = {{"id"}};
// Numbers passed to `a` here and in the other functions are positions in the parameter table given
// to Args, so a table and its function body must change together.
Ref fn_voice_library(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("voice_library", kIdParam, args, nargs, kwnames);
  return new_instance(VoiceRefValue{tts_core::voice_library(a.get<std::string>(0))});
}

constexpr Param kDescriptionParam[] = {{"description"}};
// Differs from voice_library() only in how the string is understood: here it describes a voice,
// there it identifies one. Both give Python the same VoiceRef class.
Ref fn_voice_described(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("voice_described", kDescriptionParam, args, nargs, kwnames);
  return new_instance(VoiceRefValue{tts_core::voice_described(a.get<std::string>(0))});
}

constexpr Param kAudioParam[] = {{"audio"}};
Ref fn_voice_cloned(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("voice_cloned", kAudioParam, args, nargs, kwnames);
  // A copy: the AudioInput object stays usable.
  return new_instance(VoiceRefValue{tts_core::voice_cloned(a.instance<AudioInputValue>(0).input)});
}

// Positions run from 0 for text to 8 for extra, and fn_tts_request reads them by number. Inserting
// an entry in the middle shifts the ones after it. Everything from language on can be passed by
// keyword only.
constexpr Param kTtsRequestParams[] = {{"text"},          {"voice"},        kwonly("language"), kwonly("model"),
                                       kwonly("style"),   kwonly("pitch"),  kwonly("rate"),     kwonly("volume"),
                                       kwonly("extra")};
// Collects the arguments into a Text request; nothing is synthesised here. An option that is left
// out or None stays unset, so pitch, rate and volume are not replaced by a number at this point.
Ref fn_tts_request(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_request", kTtsRequestParams, args, nargs, kwnames);
  tts_core::requests::Text req;
  req.text = a.get<std::string>(0);
  req.voice = a.instance<VoiceRefValue>(1).voice;
  req.options.language = a.get_opt<std::string>(2);
  req.options.model = a.get_opt<std::string>(3);
  req.options.style = a.get_opt<std::string>(4);
  req.options.pitch = a.get_opt<float>(5);
  req.options.rate = a.get_opt<float>(6);
  req.options.volume = a.get_opt<float>(7);
  // Guarded because None is a Python value that could itself be converted: without the test,
  // leaving out `extra` would store a converted None in place of the field's initial value.
  if (!a.none(8)) req.options.extra = py_to_json(a[8]);
  return new_instance(SynthesisRequestValue{std::move(req)});
}

constexpr Param kSfxParams[] = {{"prompt"}, kwonly("duration_secs"), kwonly("extra")};
// Same class as the other two request functions, but holding a SoundEffect. There is no voice
// argument, and a missing duration stays unset instead of becoming zero.
Ref fn_sfx_request(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("sfx_request", kSfxParams, args, nargs, kwnames);
  tts_core::requests::SoundEffect req;
  req.prompt = a.get<std::string>(0);
  req.duration_secs = a.get_opt<float>(1);
  if (!a.none(2)) req.options.extra = py_to_json(a[2]);
  return new_instance(SynthesisRequestValue{std::move(req)});
}

// The items of a sequence argument (not a str), each a 2-tuple whose members `read` converts;
// any mismatch is a TypeError naming the argument.
template <class T, class Read>
std::vector<T> pairs_of(const Args& a, std::size_t i, Read read) {
  std::vector<T> out;
  // The whole walk sits in one try, so an argument that is not a sequence, an item that is no
  // tuple and a member that `read` refuses all reach the same handler.
  try {
    for (PyObject* item : SequenceItems(a[i])) {
      // Tuple subclasses such as named tuples pass this check, but a two-item list does not.
      if (!PyTuple_Check(item)) raise_cannot_convert(item, "PyTuple");
      // The size is tested before PyTuple_GET_ITEM, which does no bounds check. An item `("a",
      // "b", "c")` stops here with "expected tuple of length 2, but got tuple of length 3".
      if (PyTuple_GET_SIZE(item) != 2) {
        raise(PyExc_TypeError, fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(item)));
      }
      out.push_back(read(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)));
    }
  } catch (const PyErrorSet&) {
    // Has to leave by exception: if it returned, control would reach the return below and pass on
    // a partly filled vector as if it were complete.
    a.prefix_type_error(i);
  }
  return out;
}

constexpr Param kDialogueParams[] = {{"script"}, {"speakers"}};
// Builds a Dialogue from two lists of pairs, both read by pairs_of(). They are vectors and not
// maps, so the order of the lines is kept and a tag may occur many times in the script.
Ref fn_dialogue_request(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("dialogue_request", kDialogueParams, args, nargs, kwnames);
  tts_core::requests::Dialogue req;
  req.script = pairs_of<std::pair<std::string, std::string>>(a, 0, [](PyObject* tag, PyObject* text) {
    return std::pair<std::string, std::string>(from_py<std::string>(tag), from_py<std::string>(text));
  });
  req.speakers = pairs_of<std::pair<std::string, tts_core::VoiceRef>>(a, 1, [](PyObject* tag, PyObject* voice) {
    // The tag is converted in a statement of its own, which fixes the order: with both conversions
    // as constructor arguments, it would be unspecified whether a bad tag or a bad voice is
    // reported first.
    std::string t = from_py<std::string>(tag);
    return std::pair<std::string, tts_core::VoiceRef>(std::move(t), Borrowed<VoiceRefValue>(voice)->voice);
  });
  return new_instance(SynthesisRequestValue{std::move(req)});
}

// ---------------------------------------------------------------------------------------
// Backends

Ref wrap(tts_core::TextToSpeechPtr backend) { return new_instance(TtsBackendHandle{std::move(backend)}); }

// Unwraps the result of a runner's create(): the runner on success, a RuntimeError with the
// error's display() text on failure. Backends that are built with make_shared have no result to
// unwrap and do not pass through here.
template <class T>
T built_or_raise(stt_core::SttResult<T> built) {
  if (!built) raise(PyExc_RuntimeError, built.error().display());
  // The explicit move is needed because `*built` is only a part of the parameter; the automatic
  // move on return applies to a whole local object, not to a value held inside it.
  return std::move(*built);
}

// The two constructor values are fixed here and cannot be set from Python, so each mock backend
// starts out with the same configuration.
Ref fn_mock_tts(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mock_tts", {}, args, nargs, kwnames);
  return wrap(std::make_shared<tts_core::MockTts>(16000, 0));
}

constexpr Param kOpenAiParams[] = {{"api_key"}, kwonly("model"), kwonly("voice"), kwonly("response_format")};
// The pattern for the keyed backends: convert the arguments, start from the defaults of the
// config, overwrite what was given, then create the runner. All arguments are converted before the
// config exists, so a wrong type is reported before the key text is parsed.
Ref fn_tts_openai(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_openai", kOpenAiParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  auto model = a.get_opt<std::string>(1);
  auto voice = a.get_opt<std::string>(2);
  auto format = a.get_opt<std::string>(3);
  auto config = tts_runtime_openai::OpenAiTtsConfig::defaults();
  // parse() must come before the zeroing, since both work on the same buffer. The zeroing covers
  // this local string only, not the Python str it was converted from.
  config.api_key = stt_remote_core::ApiKeySource::parse(key);
  stt_remote_core::secure_zero(key.data(), key.size());
  // These tests ask whether the option was given, not what it holds. A missing or None option
  // leaves the value from defaults() in place.
  if (model) config.model = std::move(*model);
  if (voice) config.voice = std::move(*voice);
  if (format) config.response_format = std::move(*format);
  // create() can refuse the config, and that surfaces in Python as a RuntimeError from
  // tts_openai() itself and not from a later synthesis call.
  return wrap(built_or_raise(tts_runtime_openai::OpenAiTtsRunner::create(std::move(config))));
}

constexpr Param kElevenLabsParams[] = {{"api_key"}, kwonly("model"), kwonly("voice"), kwonly("output_format"),
                                       kwonly("agent_id")};
// Follows tts_openai() step by step, with agent_id as an extra option. Keep the two in step when
// the handling of keys or defaults changes.
Ref fn_tts_elevenlabs(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_elevenlabs", kElevenLabsParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  auto model = a.get_opt<std::string>(1);
  auto voice = a.get_opt<std::string>(2);
  auto format = a.get_opt<std::string>(3);
  auto agent = a.get_opt<std::string>(4);
  auto config = tts_runtime_elevenlabs::ElevenLabsConfig::defaults();
  config.api_key = stt_remote_core::ApiKeySource::parse(key);
  stt_remote_core::secure_zero(key.data(), key.size());
  if (model) config.model = std::move(*model);
  // The Python name `voice` is the same across the keyed backends, but here it sets the default
  // voice id of the config.
  if (voice) config.default_voice_id = std::move(*voice);
  if (format) config.output_format = std::move(*format);
  if (agent) config.agent_id = std::move(*agent);
  return wrap(built_or_raise(tts_runtime_elevenlabs::ElevenLabsRunner::create(std::move(config))));
}

constexpr Param kRealtimeParams[] = {{"api_key"}, kwonly("model"), kwonly("voice"), kwonly("instructions")};

// The two realtime backends share one argument list; each only stores its configuration.
template <class Runner, class Config>
Ref realtime_backend(const char* name, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  // `name` is the Python function's own name, passed in because both realtime factories share this
  // body.
  Args a(name, kRealtimeParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  auto model = a.get_opt<std::string>(1);
  auto voice = a.get_opt<std::string>(2);
  auto instructions = a.get_opt<std::string>(3);
  // Any Config used here needs a static defaults() and the members api_key, model, voice and
  // instructions; a type without one of them fails to compile when the template is instantiated.
  Config config = Config::defaults();
  config.api_key = stt_remote_core::ApiKeySource::parse(key);
  stt_remote_core::secure_zero(key.data(), key.size());
  if (model) config.model = std::move(*model);
  if (voice) config.voice = std::move(*voice);
  if (instructions) config.instructions = std::move(*instructions);
  // The runner is constructed directly, so there is no create() result to check, in contrast to
  // the OpenAI and ElevenLabs speech backends.
  return wrap(std::make_shared<Runner>(std::move(config)));
}

// Only the runner type, the config type and the name differ from tts_gemini_live(); behaviour
// common to both belongs in realtime_backend().
Ref fn_tts_openai_realtime(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return realtime_backend<tts_runtime_openai_realtime::OpenAiRealtimeRunner,
                          tts_runtime_openai_realtime::OpenAiRealtimeConfig>("tts_openai_realtime", args, nargs,
                                                                             kwnames);
}

Ref fn_tts_gemini_live(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return realtime_backend<tts_runtime_gemini_live::GeminiLiveRunner, tts_runtime_gemini_live::GeminiLiveConfig>(
      "tts_gemini_live", args, nargs, kwnames);
}

// A dict value of a Piper voice: required, or optional (absent or None).
std::string voice_text(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  // PyDict_GetItemString reports a missing key by null alone, with no Python error set, so the
  // KeyError has to be made here. A key that is present with the value None is not missing: it
  // goes on to from_py and is treated as a string conversion.
  if (v == nullptr) {
    Ref name = check(PyUnicode_FromString(key));
    // The key itself is the exception's argument, as with a failed `d["id"]` in Python.
    PyErr_SetObject(PyExc_KeyError, name.get());
    // The error is already set in the interpreter; PyErrorSet only carries the control flow out to
    // the caller.
    throw PyErrorSet{};
  }
  return from_py<std::string>(v);
}

constexpr Param kPiperParams[] = {opt("voices"), kwonly("length_scale"), kwonly("noise_scale"), kwonly("noise_w"),
                                  kwonly("use_gpu")};
// Works in two passes over the voices: first each item is checked to be a dict, then the fields
// are read. With `[{...}, 5]` the call fails on the 5 before a single field of the first voice is
// looked up.
Ref fn_tts_piper(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_piper", kPiperParams, args, nargs, kwnames);
  tts_runtime_piper::PiperConfig config;
  if (!a.none(0)) {
    // Held while the voices are read: a lookup may call a key's __eq__, which may change the
    // list they came from.
    const SequenceItems dicts = [&] {
      // Only this first pass has its type errors prefixed with the argument. A KeyError for a
      // missing field, or a field of the wrong type, comes from the second pass outside the try
      // and is raised as it is.
      try {
        SequenceItems items(a[0]);
        for (PyObject* item : items) {
          if (!PyDict_Check(item)) raise_cannot_convert(item, "PyDict");
        }
        return items;
      } catch (const PyErrorSet&) {
        // Must not return: the lambda has no value to give back on this path.
        a.prefix_type_error(0);
      }
    }();
    for (PyObject* d : dicts) {
      tts_runtime_piper::PiperVoice voice;
      voice.id = voice_text(d, "id");
      voice.onnx_path = voice_text(d, "onnx_path");
      voice.config_path = voice_text(d, "config_path");
      // Looked up directly and not through voice_text(), because this field may be absent. Absent
      // and None are treated alike and leave the language as PiperVoice initialises it.
      PyObject* lang = PyDict_GetItemString(d, "language");
      if (lang != nullptr && lang != Py_None) voice.language = from_py<std::string>(lang);
      config.voices.push_back(std::move(voice));
    }
  }
  // For the three scales, None or a missing argument keeps the value that PiperConfig starts with.
  // The test comes first because get<float> is meant for an argument that is present.
  if (!a.none(1)) config.length_scale = a.get<float>(1);
  if (!a.none(2)) config.noise_scale = a.get<float>(2);
  if (!a.none(3)) config.noise_w = a.get<float>(3);
  // Unlike the scales, this one is always assigned: a missing use_gpu becomes false whatever the
  // config's own initial value is.
  config.use_gpu = a.get_or<bool>(4, false);
  return wrap(std::make_shared<tts_runtime_piper::PiperRunner>(std::move(config)));
}

constexpr Param kKokoroParams[] = {{"model_path"}, {"voices_path"}, kwonly("default_voice"), kwonly("speed"), kwonly("use_gpu")};
// Both paths are required and may be passed by position. They are only stored in the config here;
// this function does not itself check that the files exist.
Ref fn_tts_kokoro(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_kokoro", kKokoroParams, args, nargs, kwnames);
  tts_runtime_kokoro::KokoroConfig config;
  config.model_path = a.get<std::string>(0);
  config.voices_path = a.get<std::string>(1);
  config.default_voice = a.get_or<std::string>(2, "");
  // A missing speed is stored as 0.0, so `speed=None` and `speed=0.0` give the runner the same
  // configuration. Piper's scales work differently: there a missing value leaves the config
  // untouched.
  config.speed = a.get_or<float>(3, 0.0f);
  config.use_gpu = a.get_or<bool>(4, false);
  return wrap(std::make_shared<tts_runtime_kokoro::KokoroRunner>(std::move(config)));
}

// An endpoint argument as an absolute URL: ValueError "bad endpoint: {}" otherwise.
std::string endpoint_of(const std::string& text) {
  // The absolute form needs a scheme and has no fragment, so a bare path such as `/tts` is
  // refused, and so is a URL that ends in `#part`.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad endpoint: " + parsed.error().message());
  // Copied into a string because the parsed URL is only a view of `text`. The parse checks the
  // text but does not normalise it, so the endpoint is stored exactly as it was given.
  return std::string(parsed->buffer());
}

constexpr Param kMossParams[] = {kwonly("endpoint"), kwonly("model_variant"), kwonly("default_voice"), kwonly("bearer_token")};
// All arguments are keyword-only and optional, so `tts_moss()` alone is a valid call that uses the
// endpoint and variant MossConfig starts with.
Ref fn_tts_moss(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_moss", kMossParams, args, nargs, kwnames);
  auto endpoint = a.get_opt<std::string>(0);
  auto variant = a.get_opt<std::string>(1);
  tts_runtime_moss::MossConfig config;
  // Assigned without a test, so a missing voice or token is stored as missing. Endpoint and
  // variant below are assigned only when given.
  config.default_voice = a.get_opt<std::string>(2);
  config.bearer_token = a.get_opt<std::string>(3);
  // Checked after all four arguments have been converted: a call with both a malformed endpoint
  // and a bearer_token of the wrong type reports the type first.
  if (endpoint) config.endpoint = endpoint_of(*endpoint);
  if (variant) {
    auto v = tts_runtime_moss::parse_moss_variant(*variant);
    // An unknown name is an error and does not fall back to the default variant; the message
    // repeats the text that was passed in.
    if (!v) raise(PyExc_ValueError, "unknown model_variant: " + *variant);
    config.variant = *v;
  }
  return wrap(std::make_shared<tts_runtime_moss::MossRunner>(std::move(config)));
}

constexpr Param kXttsParams[] = {kwonly("endpoint"), kwonly("default_speaker"), kwonly("default_language"),
                                 kwonly("bearer_token")};
// Like tts_moss(), but it begins with XttsConfig::defaults() and tests each option, so leaving one
// out keeps its default, the speaker and the token included.
Ref fn_tts_xtts(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_xtts", kXttsParams, args, nargs, kwnames);
  auto endpoint = a.get_opt<std::string>(0);
  auto speaker = a.get_opt<std::string>(1);
  auto language = a.get_opt<std::string>(2);
  auto token = a.get_opt<std::string>(3);
  auto config = tts_runtime_xtts::XttsConfig::defaults();
  if (endpoint) config.endpoint = endpoint_of(*endpoint);
  // The optional is moved over whole here and for the token, while endpoint and language are
  // assigned as plain strings. The test still matters: without it, a missing speaker would
  // overwrite the default with an empty optional.
  if (speaker) config.default_speaker = std::move(speaker);
  if (language) config.default_language = std::move(*language);
  if (token) config.bearer_token = std::move(token);
  return wrap(std::make_shared<tts_runtime_xtts::XttsRunner>(std::move(config)));
}

// ---------------------------------------------------------------------------------------
// The speaking tool and the skills

constexpr Param kSpeakToolParams[] = {{"tts_handle"}, opt("options")};
Ref fn_speak_tool(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("speak_tool", kSpeakToolParams, args, nargs, kwnames);
  // The handle's backend is passed to the temporary tool below; the Python object keeps its handle
  // and can be used again for other tools and skills.
  auto backend = a.instance<TtsBackendHandle>(0).backend;
  // The tool describes itself and is dropped: Python gets the descriptor alone.
  tts_tool::SpeakTool tool(std::move(backend), tts_tool::system_temp_dir());
  // Makes a ToolDescriptor value of its own, since `tool` is destroyed on return. The local
  // variable does not hide the namespace of the same name, because lookup of a name before `::`
  // ignores variables.
  return new_instance(tool::ToolDescriptor(tool.descriptor()));
}

constexpr Param kSkillTtsParam[] = {{"tts_handle"}};
Ref fn_voice_speak_skill(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("voice_speak_skill", kSkillTtsParam, args, nargs, kwnames);
  // The library returns the skill together with its tool. The tool is dropped at the end of the
  // function, and Python receives the Skill alone.
  auto [skill, tool] = tts_tool::voice_speak_skill(a.instance<TtsBackendHandle>(0).backend);
  // Names from a structured binding are not moved automatically on return or when passed on, so
  // the move is written out.
  return new_instance(std::move(skill));
}

constexpr Param kResponseSkillParams[] = {{"stt"}, {"tts"}};
// Takes the speech-to-text handle first and the text-to-speech handle second. Each is checked
// against its own class, so swapped arguments are refused instead of being wired up the wrong way
// round.
Ref fn_voice_response_skill(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("voice_response_skill", kResponseSkillParams, args, nargs, kwnames);
  auto stt = a.instance<SpeechToTextHandle>(0).runtime;
  auto backend = a.instance<TtsBackendHandle>(1).backend;
  // As in voice_speak_skill(), the tools that come with the skill are not handed to Python.
  auto [skill, tools] = tts_tool::voice_response_skill(std::move(stt), std::move(backend));
  return new_instance(std::move(skill));
}

}  // namespace

// The table that ties attribute names to the getter templates above. A new capability needs a line
// here: caps_flag for a bool, caps_optional with the element type of the field for an optional. It
// also reaches to_dict() only if to_json writes it.
ClassSpec ClassTraits<TtsCapabilitiesValue>::spec() {
  using C = tts_core::Capabilities;
  ClassSpec s = tts_class_spec("Capabilities");
  s.methods = {method<caps_to_dict>("to_dict", "($self)")};
  s.getters = {getter<caps_flag<&C::plain_tts>>("plain_tts"),
               getter<caps_flag<&C::voicegen_from_text>>("voicegen_from_text"),
               getter<caps_voice_cloning>("voice_cloning"),
               getter<caps_optional<std::uint8_t, &C::dialogue_multispeaker>>("dialogue_multispeaker"),
               getter<caps_flag<&C::sound_effects>>("sound_effects"),
               getter<caps_flag<&C::realtime_bidirectional>>("realtime_bidirectional"),
               getter<caps_flag<&C::streaming_output>>("streaming_output"),
               getter<caps_flag<&C::style_control>>("style_control"),
               getter<caps_flag<&C::ssml>>("ssml"),
               getter<caps_flag<&C::prosody_control>>("prosody_control"),
               getter<caps_flag<&C::word_timestamps>>("word_timestamps"),
               getter<caps_flag<&C::requires_network>>("requires_network"),
               getter<caps_optional<std::uint16_t, &C::typical_ttfb_ms>>("typical_ttfb_ms"),
               getter<caps_optional<float, &C::cost_per_1k_chars_usd>>("cost_per_1k_chars_usd"),
               getter<caps_optional<float, &C::cost_per_audio_min_usd>>("cost_per_audio_min_usd"),
               getter<caps_optional<std::uint32_t, &C::max_chars_per_request>>("max_chars_per_request")};
  // caps_repr returns a Ref, which is not the signature of a CPython repr slot, so an instance of
  // the trampoline goes into the slot in its place.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<caps_repr>)}};
  return s;
}

// Adds no methods or getters: for Python code a voice is an opaque value to be passed on to
// tts_request() or dialogue_request().
ClassSpec ClassTraits<VoiceRefValue>::spec() { return tts_class_spec("VoiceRef"); }

// One opaque class for the three kinds of request. The value inside is a Text, a SoundEffect or a
// Dialogue, depending on the function that made it.
ClassSpec ClassTraits<SynthesisRequestValue>::spec() { return tts_class_spec("SynthesisRequest"); }

// The audio itself is reached through methods and the small facts through getters, which hints at
// the cost: samples() and container_bytes() build a new Python object from the data at each call.
ClassSpec ClassTraits<AudioOutputValue>::spec() {
  ClassSpec s = tts_class_spec("AudioOutput");
  s.methods = {method<out_samples>("samples", "($self)"), method<out_container_bytes>("container_bytes", "($self)"),
               method<out_to_dict>("to_dict", "($self)")};
  s.getters = {getter<out_duration>("duration_secs"), getter<out_chars>("characters_processed"),
               getter<out_backend>("backend"),        getter<out_model_id>("model_id"),
               getter<out_voice_id>("voice_id_used"), getter<out_cost>("cost_usd"),
               getter<out_rate>("sample_rate"),       getter<out_channels>("channels")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<out_repr>)}};
  return s;
}

ClassSpec ClassTraits<AudioChunkValue>::spec() {
  ClassSpec s = tts_class_spec("AudioChunk");
  s.methods = {method<chunk_bytes>("bytes", "($self)")};
  s.getters = {getter<chunk_seq>("seq"), getter<chunk_is_final>("is_final")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<chunk_repr>)}};
  return s;
}

// `kind` tells events apart cheaply; to_dict() converts the payload and can raise, which is why it
// is a method.
ClassSpec ClassTraits<RealtimeEventValue>::spec() {
  ClassSpec s = tts_class_spec("RealtimeEvent");
  s.methods = {method<event_to_dict>("to_dict", "($self)")};
  s.getters = {getter<event_kind>("kind")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<event_repr>)}};
  return s;
}

// Builds the submodule completely and attaches it to the parent as the last step, so an exception
// on the way leaves the parent without a half-filled `tts`.
void build_tts(Module& parent) {
  Module m = Module::create("tts");
  // ToolDescriptor, which speak_tool() returns, and AudioInput, which voice_cloned() takes, are
  // used by functions below but are not added here, as they are not classes of this submodule.
  m.add_class<TtsCapabilitiesValue>();
  m.add_class<VoiceRefValue>();
  m.add_class<SynthesisRequestValue>();
  m.add_class<AudioOutputValue>();
  m.add_class<AudioChunkValue>();
  m.add_class<SynthesisStreamHandle>();
  m.add_class<AudioChunkIterHandle>();
  m.add_class<RealtimeEventValue>();
  m.add_class<RealtimeSessionHandle>();
  m.add_class<RealtimeEventIterHandle>();
  m.add_class<TtsBackendHandle>();

  m.add_function(function<fn_voice_library>("voice_library", "(id)", " "));
  m.add_function(function<fn_voice_described>("voice_described", "(description)", " "));
  m.add_function(function<fn_voice_cloned>("voice_cloned", "(audio)", " "));
  // The signature text is written by hand and has to agree with kTtsRequestParams: the same names
  // in the same order, with the `*` standing before the first kwonly entry. The same goes for each
  // function registered below.
  m.add_function(function<fn_tts_request>(
      "tts_request", "(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, volume=None, extra=None)",
      "`tts_request(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, volume=None, "
      "extra=None)`."));
  m.add_function(function<fn_sfx_request>("sfx_request", "(prompt, *, duration_secs=None, extra=None)", " "));
  m.add_function(function<fn_dialogue_request>(
      "dialogue_request", "(script, speakers)",
      "`dialogue_request(script, speakers)`: `script` is a list of `(speaker_tag, text)` tuples,\n"
      "`speakers` a list of `(tag, voice)` tuples."));
  m.add_function(function<fn_mock_tts>("mock_tts", "()", " "));
  m.add_function(function<fn_tts_openai>(
      "tts_openai", "(api_key, *, model=None, voice=None, response_format=None)",
      "`tts_openai(api_key, *, model=None, voice=None, response_format=None)`: `api_key` accepts a\n"
      "literal key, \"env:VARNAME\" or \"file:/path\"."));
  m.add_function(function<fn_tts_elevenlabs>(
      "tts_elevenlabs", "(api_key, *, model=None, voice=None, output_format=None, agent_id=None)",
      "`tts_elevenlabs(api_key, *, model=None, voice=None, output_format=None, agent_id=None)`."));
  m.add_function(function<fn_tts_openai_realtime>(
      "tts_openai_realtime", "(api_key, *, model=None, voice=None, instructions=None)",
      "`tts_openai_realtime(api_key, *, model=None, voice=None, instructions=None)`."));
  m.add_function(function<fn_tts_gemini_live>(
      "tts_gemini_live", "(api_key, *, model=None, voice=None, instructions=None)",
      "`tts_gemini_live(api_key, *, model=None, voice=None, instructions=None)`."));
  // The defaults in this text mirror fn_tts_piper: None for the scales, which keep the config's
  // values, and False for use_gpu, which is the fallback given to get_or.
  m.add_function(function<fn_tts_piper>(
      "tts_piper", "(voices=None, *, length_scale=None, noise_scale=None, noise_w=None, use_gpu=False)",
      "`voices` is a list of dicts with \"id\", \"onnx_path\", \"config_path\" (str) and \"language\"\n"
      "(str or None). The returned runner errors on synthesize unless the system is built with the\n"
      "`tts-piper-ort` feature."));
  m.add_function(function<fn_tts_kokoro>(
      "tts_kokoro", "(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)",
      "`tts_kokoro(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)`."));
  m.add_function(function<fn_tts_moss>(
      "tts_moss", "(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)",
      "`tts_moss(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)`."));
  m.add_function(function<fn_tts_xtts>(
      "tts_xtts", "(*, endpoint=None, default_speaker=None, default_language=None, bearer_token=None)",
      "`tts_xtts(*, endpoint=None, default_speaker=None, default_language=None, bearer_token=None)`."));
  m.add_function(function<fn_speak_tool>(
      "speak_tool", "(tts_handle, options=None)",
      "The `ToolDescriptor` of the speaking tool. The tool writes synthesised audio to a WAV file\n"
      "under the system temporary folder and returns path, duration_secs, voice and more.\n"
      "`options` is a placeholder for future configuration (output folder, default voice); pass\n"
      "None. Like `transcribe_tool`, the result is a descriptor-only handle: invoking the tool\n"
      "through a harness still requires the guest-tool factory route."));
  m.add_function(function<fn_voice_speak_skill>(
      "voice_speak_skill", "(tts_handle)",
      "A `Skill` mirroring the speaking skill: an instruction fragment plus the `speak_text` tool\n"
      "overlay."));
  m.add_function(function<fn_voice_response_skill>(
      "voice_response_skill", "(stt, tts)",
      "A `Skill` mirroring the voice-response skill: an instruction fragment that opts the agent\n"
      "into voice-driven input and output, plus a two-tool overlay (`speak_text` and\n"
      "`transcribe_audio`)."));
  // Comes after the last add_function, so whoever finds the submodule through the parent finds it
  // with its full contents.
  parent.attach(m);
}

}  // namespace kelvo::py
