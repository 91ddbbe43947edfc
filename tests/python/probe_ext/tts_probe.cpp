// Probes of the text-to-speech bindings: the two HTTP backends pointed at a loopback server
// of the test (the factories always reach the public services).
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/tts_classes.hpp"
#include "tts_runtime_elevenlabs/runner.hpp"
#include "tts_runtime_openai/runner.hpp"

namespace kelvo::py {

namespace {

template <class T>
T built(stt_core::SttResult<T> r) {
  if (!r) raise(PyExc_RuntimeError, r.error().display());
  return std::move(*r);
}

constexpr Param kRemoteParams[] = {{"kind"}, {"base_url"}, {"api_key"}, opt("output_format")};
// A TextToSpeech of `native` for "openai" or "elevenlabs" whose service base is `base_url`.
Ref fn_tts_remote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tts_remote", kRemoteParams, args, nargs, kwnames);
  const std::string kind = a.get<std::string>(0);
  std::string base = a.get<std::string>(1);
  auto key = stt_remote_core::ApiKeySource::parse(a.get<std::string>(2));
  auto format = a.get_opt<std::string>(3);
  if (kind == "openai") {
    auto c = tts_runtime_openai::OpenAiTtsConfig::defaults();
    c.base_url = std::move(base);
    c.api_key = std::move(key);
    if (format) c.response_format = std::move(*format);
    return new_instance(TtsBackendHandle{built(tts_runtime_openai::OpenAiTtsRunner::create(std::move(c)))});
  }
  auto c = tts_runtime_elevenlabs::ElevenLabsConfig::defaults();
  c.rest_base = std::move(base);
  c.api_key = std::move(key);
  if (format) c.output_format = std::move(*format);
  return new_instance(TtsBackendHandle{built(tts_runtime_elevenlabs::ElevenLabsRunner::create(std::move(c)))});
}

}  // namespace

void add_tts_probes(Module& m) {
  m.add_function(function<fn_tts_remote>("tts_remote", "(kind, base_url, api_key, output_format=None)"));
}

}  // namespace kelvo::py
