#include "py/guest/voice_adapters.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/object_call.hpp"
#include "py/voice_extras_classes.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::py::guest {

namespace {

using stt_core::SttError;

// The speech error of a failed guest call, by the step that failed.
SttError voice_guest_error(std::string_view what, const GuestError& e) {
  switch (e.step) {
    case GuestStep::Call: return SttError::internal(fmt::format("py {}: {}", what, e.text));
    case GuestStep::Inspect:
    case GuestStep::Await: return SttError::internal(fmt::format("py {} await: {}", what, await_failure(e).display()));
    case GuestStep::Result: break;
  }
  return SttError::internal(fmt::format("py {} result: {}", what, e.text));
}

GuestResult failed_result() { return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result)); }

}  // namespace

Task<stt_core::SttResult<std::string>> GuestConversationAgent::respond(std::string user_turn) const {
  auto turn = std::make_shared<std::string>(std::move(user_turn));
  MakeArgs make_args = [turn] { return std::vector<Ref>{to_py_str(*turn)}; };
  // Only a str is a reply; an awaitable that is not a coroutine is not awaited, so it fails here.
  ReadResult read = [](PyObject* value) -> GuestResult {
    try {
      return GuestResult(boost::system::in_place_value, json::Value(from_py<std::string>(value)));
    } catch (const PyErrorSet&) {
      return failed_result();
    }
  };
  auto calling = invoke_guest_reading(target_, "respond", std::move(make_args), Resolve::MethodOrFactoryOrTarget,
                                      std::move(read));
  GuestResult r = co_await std::move(calling);
  if (!r) co_return voice_guest_error("conversation agent", r.error());
  co_return r->get<std::string>();
}

namespace {

// Reads a phonemizer's result under the GIL; throws PyErrorSet with the Python error.
tts_core::PhonemizedText read_phonemized(PyObject* value) {
  if (is_instance<PhonemizedTextValue>(value)) return Borrowed<PhonemizedTextValue>(value)->text;
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 2) {
    try {
      tts_core::PhonemizedText out;
      out.ipa = from_py<std::string>(PyTuple_GET_ITEM(value, 0));
      out.tokens = from_py<std::vector<std::string>>(PyTuple_GET_ITEM(value, 1));
      return out;
    } catch (const PyErrorSet&) {
      // A tuple that does not read is not a dict either: the general message below.
      PyErr_Clear();
    }
  } else if (PyDict_Check(value)) {
    // Held: reading one may run Python code that changes the dict.
    auto member = [value](const char* key) {
      Ref v = Ref::borrow(PyDict_GetItemString(value, key));
      if (!v) {
        Ref k = to_py_str(key);
        PyErr_SetObject(PyExc_KeyError, k.get());
        throw PyErrorSet{};
      }
      return v;
    };
    tts_core::PhonemizedText out;
    out.ipa = from_py<std::string>(member("ipa").get());
    Ref tokens = member("tokens");
    if (!PyList_Check(tokens.get())) raise_cannot_convert(tokens.get(), "PyList");
    out.tokens = from_py<std::vector<std::string>>(tokens.get());
    return out;
  }
  raise(PyExc_TypeError, "phonemize() must return PhonemizedText, (ipa, tokens), or a dict");
}

}  // namespace

Task<stt_core::SttResult<tts_core::PhonemizedText>> GuestPhonemizer::phonemize(std::string text,
                                                                              std::string language) const {
  auto args = std::make_shared<std::pair<std::string, std::string>>(std::move(text), std::move(language));
  MakeArgs make_args = [args] { return std::vector<Ref>{to_py_str(args->first), to_py_str(args->second)}; };
  // The reader may run after this frame is gone: it parks its result in a shared slot.
  auto out = std::make_shared<tts_core::PhonemizedText>();
  ReadResult read = [out](PyObject* value) -> GuestResult {
    try {
      *out = read_phonemized(value);
      return GuestResult(boost::system::in_place_value, json::Value());
    } catch (const PyErrorSet&) {
      return failed_result();
    }
  };
  auto calling = invoke_guest_reading(target_, "phonemize", std::move(make_args), Resolve::MethodOrFactoryOrTarget,
                                      std::move(read));
  GuestResult r = co_await std::move(calling);
  if (!r) co_return voice_guest_error("phonemizer", r.error());
  co_return std::move(*out);
}

namespace {

using stt_core::DiarizationSpan;

constexpr const char* kDiarizeShape =
    "diarize() must return an iterable of DiarizationSpan or (start_ms, end_ms, speaker_id[, confidence]) tuples";

DiarizationSpan read_span(PyObject* item) {
  if (is_instance<DiarizationSpanValue>(item)) return Borrowed<DiarizationSpanValue>(item)->span;
  if (PyTuple_Check(item) && (PyTuple_GET_SIZE(item) == 3 || PyTuple_GET_SIZE(item) == 4)) {
    try {
      DiarizationSpan span;
      span.start_ms = from_py<std::uint32_t>(PyTuple_GET_ITEM(item, 0));
      span.end_ms = from_py<std::uint32_t>(PyTuple_GET_ITEM(item, 1));
      span.speaker_id = from_py<std::uint8_t>(PyTuple_GET_ITEM(item, 2));
      if (PyTuple_GET_SIZE(item) == 4) span.confidence = from_py<std::optional<float>>(PyTuple_GET_ITEM(item, 3));
      return span;
    } catch (const PyErrorSet&) {
      PyErr_Clear();
    }
  }
  raise(PyExc_TypeError, kDiarizeShape);
}

std::vector<DiarizationSpan> read_spans(PyObject* value) {
  Ref it = check(PyObject_GetIter(value));
  std::vector<DiarizationSpan> out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    out.push_back(read_span(item.get()));
  }
  if (PyErr_Occurred()) throw PyErrorSet{};
  return out;
}

}  // namespace

Task<stt_core::SttResult<std::vector<DiarizationSpan>>> GuestDiarizer::diarize(const stt_core::PcmAudio& audio) const {
  auto input = std::make_shared<stt_core::PcmAudio>(audio);
  MakeArgs make_args = [input] {
    Ref samples = check(PyList_New(static_cast<Py_ssize_t>(input->samples.size())));
    for (std::size_t i = 0; i < input->samples.size(); ++i) {
      PyList_SET_ITEM(samples.get(), static_cast<Py_ssize_t>(i),
                      check(PyFloat_FromDouble(static_cast<double>(input->samples[i]))).release());
    }
    return std::vector<Ref>{std::move(samples), to_py(input->sample_rate), to_py(input->channels)};
  };
  auto out = std::make_shared<std::vector<DiarizationSpan>>();
  ReadResult read = [out](PyObject* value) -> GuestResult {
    try {
      *out = read_spans(value);
      return GuestResult(boost::system::in_place_value, json::Value());
    } catch (const PyErrorSet&) {
      return failed_result();
    }
  };
  auto calling = invoke_guest_reading(target_, "diarize", std::move(make_args), Resolve::MethodOrFactoryOrTarget,
                                      std::move(read));
  GuestResult r = co_await std::move(calling);
  if (!r) co_return voice_guest_error("diarizer", r.error());
  co_return std::move(*out);
}

// Runs on the calling thread when it may run Python (the Python caller of Vad.is_speech,
// which holds the GIL), else on the guest pool while this thread waits: never on a runtime
// thread. Any failure, and any answer that is not a bool, reads as "no speech".
bool GuestVad::is_speech(std::span<const float> frame, std::uint32_t sample_rate) {
  bool answer = false;
  auto read = [&answer](PyObject* value) {
    answer = PyBool_Check(value) && value == Py_True;
    if (PyCoro_CheckExact(value)) {
      // An `async def is_speech` gives no bool; closed so that it is not reported as never awaited.
      Ref closed = Ref::steal(PyObject_CallMethod(value, "close", nullptr));
      PyErr_Clear();
    }
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  auto make_args = [frame, sample_rate] {
    Ref samples = check(PyList_New(static_cast<Py_ssize_t>(frame.size())));
    for (std::size_t i = 0; i < frame.size(); ++i) {
      PyList_SET_ITEM(samples.get(), static_cast<Py_ssize_t>(i),
                      check(PyFloat_FromDouble(static_cast<double>(frame[i]))).release());
    }
    return std::vector<Ref>{std::move(samples), to_py(sample_rate)};
  };
  (void)call_guest_sync(target_, "is_speech", make_args, Resolve::MethodOrFactoryOrTarget, read);
  return answer;
}

}  // namespace kelvo::py::guest
