// A test-only extension module with its own copy of the whole `_native` module (under the
// attribute `native`) and probes into the speech stack that the Python face does not offer:
// decoding a file on its own and timing WebSocket round trips through the connector. Objects
// handed to the probes must come from this copy.
#include <chrono>

#include "py/frame/args.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_frame.hpp"
#include "py/stt_classes.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "stt_core/decode.hpp"
#include "stt_remote_core/ws_connect.hpp"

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
        return Py_NewRef(m.get());
      },
      static_cast<PyObject*>(nullptr));
}
