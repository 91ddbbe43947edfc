// Test-only probes into the host submodule's frame: host work run through the one blocking
// helper, so that its thread names, its error mapping, the released interpreter lock and the
// refusal of nested blocking calls can be seen from Python before any host class uses them.
#include <pthread.h>

#include <chrono>
#include <optional>
#include <string>

#include "host/error.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_frame.hpp"
#include "runtime/time.hpp"

namespace kelvo::py {
namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

Task<host::Result<std::string>> sleep_then(std::uint64_t ms, std::optional<std::string> fail) {
  co_await runtime::sleep(std::chrono::milliseconds(ms));
  if (fail) co_return host::HostError::message(host::HostErrorKind::Gateway, *fail);
  co_return thread_name();
}

// Calls `fn` on a host worker thread, under the GIL; the outcome as text.
Task<std::string> call_there(PyObject* fn) {
  co_await runtime::sleep(std::chrono::milliseconds(1));
  WithGil gil;
  PyObject* r = PyObject_CallNoArgs(fn);
  if (r == nullptr) co_return take_pending_description();
  Py_DECREF(r);
  co_return std::string("returned");
}

constexpr Param kBlockParams[] = {{"ms"}, opt("fail")};
Ref fn_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("block", kBlockParams, args, nargs, kwnames);
  auto ms = a.get<std::uint64_t>(0);
  auto fail = a.get_opt<std::string>(1);
  return to_py_str(block_on_host(sleep_then(ms, std::move(fail))));
}

constexpr Param kFnParam[] = {{"fn"}};
Ref fn_call_on_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("call_on_worker", kFnParam, args, nargs, kwnames);
  return to_py_str(block_on_host(call_there(a[0])));
}

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_host_probe", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kelvo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__host_probe() {
  using namespace kelvo::py;
  return guard(
      [] {
        Module m(check(PyModule_Create(&def)));
        m.add_function(function<fn_block>("block", "(ms, fail=None)"));
        m.add_function(function<fn_call_on_worker>("call_on_worker", "(fn)"));
        return Py_NewRef(m.get());
      },
      static_cast<PyObject*>(nullptr));
}
