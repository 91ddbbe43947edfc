/*
 * Gives the host bindings one shared worker runtime, turns host errors and failed tasks into
 * Python exceptions, and converts paths in both directions. The runtime is built on first use
 * under a mutex and built anew in a forked child. Failures set the Python error first and then
 * leave by a C++ exception, so these functions need the GIL.
 */
#include "py/host_frame.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "runtime/fork.hpp"

namespace kelvo::py {

namespace {

[[noreturn]] void raise_panic(std::string_view message) {
  set_panic(message);
  throw PyErrorSet{};
}

}  // namespace

namespace {

// Filled once and never emptied: the runtime lives until the process exits (leaked on
// purpose, its workers may still run while static destructors do). A forked child sets the
// parent's aside and builds its own on first use.
std::mutex* host_cell_mutex = new std::mutex;
runtime::Runtime* host_cell = nullptr;

// The mutex is replaced and not unlocked: a parent thread may have held it at the fork, and that
// thread does not exist in the child.
void forget_host_runtime() {
  host_cell_mutex = new std::mutex;
  host_cell = nullptr;
}

}  // namespace

runtime::Runtime& host_worker_runtime() {
  static const bool forks_handled = [] {
    runtime::on_fork_child(&forget_host_runtime);
    return true;
  }();
  (void)forks_handled;
  // A failed build stores nothing, so the next call tries again.
  std::lock_guard lock(*host_cell_mutex);
  runtime::Runtime*& cell = host_cell;
  if (cell == nullptr) {
    try {
      // hardware_concurrency() may return 0 when the count is unknown, which gives 1 worker; 8
      // gives 8.
      unsigned workers = std::max(1u, std::thread::hardware_concurrency());
      cell = new runtime::Runtime("kelvo-host", workers);
    } catch (const std::exception& e) {
      raise_panic(fmt::format("building the host worker runtime failed: {}", e.what()));
    }
  }
  return *cell;
}

void host_error_to_py(const host::HostError& error) { raise(PyExc_RuntimeError, error.to_string()); }
void host_error_to_value_error(const host::HostError& error) { raise(PyExc_ValueError, error.to_string()); }

namespace detail {

void refuse_nested_host_block() {
  if (runtime::Runtime::current() != nullptr) {
    raise_panic("cannot block on the host worker runtime from a thread that is running asynchronous work");
  }
}

void raise_host_join_failure(const runtime::JoinError& error) {
  // Throws the more specific message if this thread does belong to a runtime; otherwise it returns
  // and the general failure below is raised.
  if (error.code() == runtime::runtime_errc::blocking_on_runtime_thread) refuse_nested_host_block();
  raise_panic(fmt::format("host task failed: {}", error.to_string()));
}

runtime::TaskLocals host_call_locals() { return blocking_call_locals(); }

}  // namespace detail

std::filesystem::path path_from_py(PyObject* obj) {
  // Tested first because PyOS_FSPath passes bytes through unchanged. The second check catches an
  // __fspath__ method that returns bytes.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'", type_name(obj)));
  }
  Ref text = check(PyOS_FSPath(obj));
  if (!PyUnicode_Check(text.get())) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'", type_name(text.get())));
  }
  // Surrogate-escaped names (undecodable bytes) come back as their original bytes.
  Ref bytes = check(PyUnicode_EncodeFSDefault(text.get()));
  return std::filesystem::path(std::string(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get())));
}

std::filesystem::path path_arg(const Args& a, std::size_t i) {
  try {
    return path_from_py(a[i]);
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
}

std::optional<std::filesystem::path> opt_path_arg(const Args& a, std::size_t i) {
  if (a.none(i)) return std::nullopt;
  return path_arg(a, i);
}

Ref path_to_py(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  // Strict UTF-8 comes first. Undecodable bytes fall back to the file system decoding, which
  // path_from_py reverses: under UTF-8 on Linux, byte 0xff becomes U+DCFF and then 0xff again.
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
  if (s != nullptr) return Ref::steal(s);
  PyErr_Clear();
  return check(PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
}

Ref opt_path_to_py(const std::optional<std::filesystem::path>& path) {
  return path ? path_to_py(*path) : Ref::borrow(Py_None);
}

Ref paths_to_py(const std::vector<std::filesystem::path>& paths) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(paths.size())));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). If a conversion throws midway,
    // freeing the list copes with the slots still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), path_to_py(paths[i]).release());
  }
  return list;
}

}  // namespace kelvo::py
