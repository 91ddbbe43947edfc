// A test-only extension module with its own copy of the whole `_native` module (under the
// attribute `native`) and probes into the speech stack that the Python face does not offer:
// decoding a file on its own, timing WebSocket round trips through the connector, reading the
// configuration a service factory built, moving a service runtime (speech-to-text, or a
// realtime text-to-speech one) to loopback addresses, and making a test authority for TLS.
// Objects handed to the probes must come from this copy.
#include <chrono>

#include "py/frame/args.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_frame.hpp"
#include "py/stt_classes.hpp"
#include "py/tts_classes.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_core/decode.hpp"
#include "stt_remote_core/ws_connect.hpp"
#include "stt_runtime_assemblyai/runner.hpp"
#include "stt_runtime_deepgram/runner.hpp"
#include "stt_runtime_openai/runner.hpp"
#include "tts_runtime_gemini_live/runner.hpp"
#include "tts_runtime_openai_realtime/runner.hpp"

extern "C" PyObject* PyInit__native();

namespace kelvo::py {

namespace {

using CallArgs = PyObject* const*;

runtime::Runtime& probe_runtime() { return runtime::Runtime::named("kelvo-probe", 2); }

// decode(path) -> (frames, sample_rate, channels), the audio decoded whole.
constexpr Param kPathParam[] = {{"path"}};
Ref fn_decode(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("decode", kPathParam, args, nargs, kwnames);
  auto path = path_arg(a, 0);
  std::optional<stt_core::SttResult<stt_core::PcmAudio>> pcm;
  {
    WithoutGil nogil;
    pcm.emplace(stt_core::decode_to_pcm(stt_core::audio_file(path)));
  }
  if (!*pcm) raise_stt_error(pcm->error());
  const auto& p = **pcm;
  const std::size_t frames = p.channels == 0 ? 0 : p.samples.size() / p.channels;
  return check(Py_BuildValue("(nII)", static_cast<Py_ssize_t>(frames), p.sample_rate, static_cast<unsigned>(p.channels)));
}

struct EchoRun {
  std::optional<std::string> error;
  double seconds = 0;
};

Task<EchoRun> echo_rounds(std::string url, std::size_t count, std::size_t size) {
  auto conn = co_await stt_remote_core::remote_ws_connect(std::move(url), {});
  if (!conn) co_return EchoRun{conn.error().display(), 0};
  const std::string payload(size, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    auto sent = co_await (*conn)->send_text(payload);
    if (!sent) co_return EchoRun{sent.error().message, 0};
    auto got = co_await (*conn)->receive();
    if (!got) co_return EchoRun{got.error().message, 0};
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)co_await (*conn)->close();
  co_return EchoRun{std::nullopt, secs};
}

// ws_echo(url, count, size) -> seconds for `count` text round trips of `size` bytes.
constexpr Param kEchoParams[] = {{"url"}, {"count"}, {"size"}};
Ref fn_ws_echo(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ws_echo", kEchoParams, args, nargs, kwnames);
  std::string url = a.get<std::string>(0);
  auto count = a.get<std::size_t>(1);
  auto size = a.get<std::size_t>(2);
  std::optional<runtime::JoinResult<EchoRun>> out;
  {
    WithoutGil nogil;
    out.emplace(runtime::block_on(probe_runtime(), echo_rounds(std::move(url), count, size)));
  }
  if (!*out) raise(PyExc_RuntimeError, out->error().to_string());
  if ((*out)->error) raise(PyExc_RuntimeError, *(*out)->error);
  return to_py((*out)->seconds);
}

// test_certificate(name) -> (ca_pem, cert_pem, key_pem): an authority made on the spot and a
// server certificate it signed for that host name only.
constexpr Param kNameParam[] = {{"name"}};
Ref fn_test_certificate(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("test_certificate", kNameParam, args, nargs, kwnames);
  const auto made = testing::TestCertificate::make({a.get<std::string>(0)}, {});
  return check(Py_BuildValue("(sss)", made.ca_pem.c_str(), made.cert_pem.c_str(), made.key_pem.c_str()));
}

// ---- service runtimes --------------------------------------------------------------------

void set_item(PyObject* dict, const char* key, const Ref& value) { check_status(PyDict_SetItemString(dict, key, value.get())); }
Ref opt_text(const std::optional<std::string>& v) { return v ? to_py(*v) : Ref::borrow(Py_None); }

std::string_view key_kind(const stt_remote_core::ApiKeySource& k) {
  using K = stt_remote_core::ApiKeySource::Kind;
  switch (k.kind()) {
    case K::Literal: return "literal";
    case K::Env: return "env";
    case K::File: return "file";
  }
  return "";
}

// The settings every service configuration shares. A literal key is not shown.
template <class Config>
Ref common_settings(const Config& c) {
  Ref d = check(PyDict_New());
  set_item(d.get(), "key_source", to_py(std::string(key_kind(c.api_key))));
  set_item(d.get(), "key_from",
           c.api_key.kind() == stt_remote_core::ApiKeySource::Kind::Literal ? Ref::borrow(Py_None) : to_py(c.api_key.held()));
  set_item(d.get(), "model", to_py(c.model));
  set_item(d.get(), "language", opt_text(c.language));
  set_item(d.get(), "timeouts", check(Py_BuildValue("(KKK)", static_cast<unsigned long long>(*c.timeouts.request_timeout_secs),
                                                     static_cast<unsigned long long>(*c.timeouts.connect_timeout_secs),
                                                     static_cast<unsigned long long>(*c.timeouts.read_timeout_secs))));
  set_item(d.get(), "retry", check(Py_BuildValue("(KKId)", static_cast<unsigned long long>(c.retry.initial_backoff_ms),
                                                  static_cast<unsigned long long>(c.retry.max_backoff_ms), c.retry.max_attempts,
                                                  static_cast<double>(c.retry.backoff_multiplier))));
  return d;
}

// config_of(stt) -> dict of the configuration a service runtime was built with.
constexpr Param kSttParam[] = {{"stt"}};
Ref fn_config_of(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("config_of", kSttParam, args, nargs, kwnames);
  auto rt = a.instance<SpeechToTextHandle>(0).runtime;
  if (auto* o = dynamic_cast<const stt_runtime_openai::OpenAiSttRunner*>(rt.get())) {
    Ref d = common_settings(o->config());
    set_item(d.get(), "base_url", to_py(o->config().base_url));
    set_item(d.get(), "organization", opt_text(o->config().organization));
    return d;
  }
  if (auto* g = dynamic_cast<const stt_runtime_deepgram::DeepgramRunner*>(rt.get())) {
    Ref d = common_settings(g->config());
    set_item(d.get(), "base_url", to_py(g->config().rest_base));
    set_item(d.get(), "ws_url", to_py(g->config().ws_base));
    set_item(d.get(), "tier", opt_text(g->config().tier));
    return d;
  }
  if (auto* s = dynamic_cast<const stt_runtime_assemblyai::AssemblyAiRunner*>(rt.get())) {
    Ref d = common_settings(s->config());
    set_item(d.get(), "base_url", to_py(s->config().rest_base));
    set_item(d.get(), "ws_url", to_py(s->config().ws_base));
    set_item(d.get(), "speaker_labels", to_py(s->config().speaker_labels));
    return d;
  }
  raise(PyExc_TypeError, "config_of: not a cloud service runtime");
}

template <class Runner, class Config>
Ref rebuilt(Config c) {
  auto runner = Runner::create(std::move(c));
  if (!runner) raise_stt_error(runner.error());
  return new_instance(SpeechToTextHandle{std::shared_ptr<stt_core::SttRuntime>(std::move(*runner))});
}

// The realtime text-to-speech runners, whose only address is their WebSocket endpoint:
// `ws_url` when given, else `base_url`.
Ref realtime_at_loopback(const tts_core::TextToSpeechPtr& tts, std::string url, const std::optional<std::string>& ca) {
  if (auto* o = dynamic_cast<const tts_runtime_openai_realtime::OpenAiRealtimeRunner*>(tts.get())) {
    auto c = o->config();
    c.endpoint = std::move(url);
    if (ca) c.tls = stt_remote_core::TlsTrust(*ca);
    return new_instance(TtsBackendHandle{std::make_shared<tts_runtime_openai_realtime::OpenAiRealtimeRunner>(std::move(c))});
  }
  if (auto* g = dynamic_cast<const tts_runtime_gemini_live::GeminiLiveRunner*>(tts.get())) {
    auto c = g->config();
    c.ws_base = std::move(url);
    if (ca) c.tls = stt_remote_core::TlsTrust(*ca);
    return new_instance(TtsBackendHandle{std::make_shared<tts_runtime_gemini_live::GeminiLiveRunner>(std::move(c))});
  }
  raise(PyExc_TypeError, "at_loopback: not a cloud service runtime");
}

// at_loopback(runtime, base_url, *, ws_url=None, ca_pem=None, attempts=None, backoff_ms=None,
// read_timeout_secs=None) -> a new runtime with the same configuration but these addresses
// (and, when given, these trusted roots, retry attempts and backoff and read limit). A
// speech-to-text service runtime, or a realtime text-to-speech runtime (OpenAI realtime,
// Gemini Live), which takes only the address and the roots.
constexpr Param kLoopbackParams[] = {{"runtime"},        {"base_url"},           kwonly("ws_url"), kwonly("ca_pem"),
                                     kwonly("attempts"), kwonly("backoff_ms"), kwonly("read_timeout_secs")};
Ref fn_at_loopback(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("at_loopback", kLoopbackParams, args, nargs, kwnames);
  std::string base = a.get<std::string>(1);
  auto ws = a.get_opt<std::string>(2);
  auto ca = a.get_opt<std::string>(3);
  if (is_instance<TtsBackendHandle>(a[0])) {
    return realtime_at_loopback(a.instance<TtsBackendHandle>(0).backend, ws ? std::move(*ws) : std::move(base), ca);
  }
  auto rt = a.instance<SpeechToTextHandle>(0).runtime;
  auto attempts = a.get_opt<std::uint32_t>(4);
  auto backoff = a.get_opt<std::uint64_t>(5);
  auto read_limit = a.get_opt<std::uint64_t>(6);
  auto adjust = [&](auto& c) {
    if (ca) c.tls_roots_pem = *ca;
    if (attempts) c.retry.max_attempts = *attempts;
    if (backoff) c.retry.initial_backoff_ms = c.retry.max_backoff_ms = *backoff;
    if (read_limit) c.timeouts.read_timeout_secs = *read_limit;
  };
  if (auto* o = dynamic_cast<const stt_runtime_openai::OpenAiSttRunner*>(rt.get())) {
    auto c = o->config();
    c.base_url = base;
    adjust(c);
    return rebuilt<stt_runtime_openai::OpenAiSttRunner>(std::move(c));
  }
  if (auto* g = dynamic_cast<const stt_runtime_deepgram::DeepgramRunner*>(rt.get())) {
    auto c = g->config();
    c.rest_base = base;
    if (ws) c.ws_base = *ws;
    adjust(c);
    return rebuilt<stt_runtime_deepgram::DeepgramRunner>(std::move(c));
  }
  if (auto* s = dynamic_cast<const stt_runtime_assemblyai::AssemblyAiRunner*>(rt.get())) {
    auto c = s->config();
    c.rest_base = base;
    if (ws) c.ws_base = *ws;
    adjust(c);
    return rebuilt<stt_runtime_assemblyai::AssemblyAiRunner>(std::move(c));
  }
  raise(PyExc_TypeError, "at_loopback: not a cloud service runtime");
}

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_speech_probe", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace kelvo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__speech_probe() {
  using namespace kelvo::py;
  return guard(
      [] {
        Ref native = check(PyInit__native());
        Module m(check(PyModule_Create(&def)));
        m.add("native", native);
        m.add_function(function<fn_decode>("decode", "(path)"));
        m.add_function(function<fn_ws_echo>("ws_echo", "(url, count, size)"));
        m.add_function(function<fn_config_of>("config_of", "(stt)"));
        m.add_function(function<fn_test_certificate>("test_certificate", "(name)"));
        m.add_function(function<fn_at_loopback>(
            "at_loopback",
            "(runtime, base_url, *, ws_url=None, ca_pem=None, attempts=None, backoff_ms=None, read_timeout_secs=None)"));
        return Py_NewRef(m.get());
      },
      static_cast<PyObject*>(nullptr));
}
