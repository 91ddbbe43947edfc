#pragma once
// The frame every binding of the `host` submodule stands on:
//
// - host_worker_runtime(): the one process-wide runtime ("kelvo-host" workers) on which
//   blocking host calls run, built by the first such call and never shut down. A failed
//   build raises the panic exception and leaves nothing behind, so the next call tries again.
// - block_on_host(task): runs host work to completion from a synchronous method. The
//   interpreter lock is released while the caller waits (agent actors and anything they
//   call back into Python can make progress), and Ctrl-C interrupts the wait; a call from a
//   thread that is itself running a runtime's work is refused with the panic exception
//   before any host work starts.
// - host_error_to_py / host_error_to_value_error: the only ways a HostError reaches Python,
//   as RuntimeError (or ValueError) carrying exactly its display text.
// - Path crossings: parameters accept str or os.PathLike giving str (bytes refused with
//   TypeError); results are str.
//
//   Ref spawn(PyObject* self, ...) {
//     Args a("HostRuntime.spawn_agent", kParams, args, nargs, kwnames);
//     std::string id = a.get<std::string>(0);            // convert everything first
//     auto rt = Borrowed<RuntimeHandle>(self)->runtime;
//     auto handle = block_on_host(spawn_task(rt, std::move(id)));   // host::Result<T> → T
//     return new_instance(std::move(handle));
//   }
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/error.hpp"
#include "py/frame/args.hpp"
#include "py/frame/blocking.hpp"
#include "py/frame/class.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_locals.hpp"
#include "runtime/task.hpp"

namespace kelvo::py {

// The host worker runtime, built on first use (concurrent first calls build it once).
// Raises the panic exception when it cannot be built.
runtime::Runtime& host_worker_runtime();

// RuntimeError(error's display text). Requires the GIL.
[[noreturn]] void host_error_to_py(const host::HostError& error);
// ValueError(error's display text), for host errors that mean the caller's text is malformed.
[[noreturn]] void host_error_to_value_error(const host::HostError& error);

// The value of a host result, or its error raised through host_error_to_py.
template <class T>
T host_value(host::Result<T> result) {
  if (!result) host_error_to_py(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

namespace detail {
// Refuses a blocking call on a thread that drives a runtime (panic exception).
void refuse_nested_host_block();
[[noreturn]] void raise_host_join_failure(const runtime::JoinError& error);
// Enters the caller's contextvars context into the blocking call (requires the GIL).
runtime::TaskLocals host_call_locals();

template <class T>
struct IsHostResult : std::false_type {};
template <class T>
struct IsHostResult<host::Result<T>> : std::true_type {
  using value_type = T;
};
}  // namespace detail

// Runs `task` on the host worker runtime and waits for it without the GIL. A task giving a
// host::Result<T> yields T (its error raised as RuntimeError); any other task yields its value.
// Ctrl-C during the wait cancels the host work and raises KeyboardInterrupt (blocking.hpp).
template <class T>
auto block_on_host(Task<T> task) {
  detail::refuse_nested_host_block();
  runtime::Runtime& rt = host_worker_runtime();
  runtime::JoinResult<T> out = run_blocking_call(rt, detail::host_call_locals(), std::move(task));
  if (!out) detail::raise_host_join_failure(out.error());
  if constexpr (detail::IsHostResult<T>::value) {
    return host_value(std::move(*out));
  } else if constexpr (!std::is_void_v<T>) {
    return std::move(*out);
  }
}

// A path parameter: str, or os.PathLike whose fspath is str; bytes raise TypeError.
std::filesystem::path path_from_py(PyObject* obj);
// The same for parameter i, with the "argument '{}': " prefix on its TypeError.
std::filesystem::path path_arg(const Args& a, std::size_t i);
std::optional<std::filesystem::path> opt_path_arg(const Args& a, std::size_t i);
// A path result as str (UTF-8 as is, otherwise decoded with the file-system encoding).
Ref path_to_py(const std::filesystem::path& path);
Ref paths_to_py(const std::vector<std::filesystem::path>& paths);
// None for an absent path.
Ref opt_path_to_py(const std::optional<std::filesystem::path>& path);

// A new list holding a new object of the host class per record, in order.
template <class T>
Ref records_to_py(std::vector<T> records) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(records[i])).release());
  }
  return list;
}

}  // namespace kelvo::py
