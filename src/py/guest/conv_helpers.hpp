#pragma once
// How a guest adapter calls its Python object: resolve the instance, call the method under
// the GIL, then finish the call without the GIL, awaiting a returned coroutine on the
// task's event loop, and convert the result to JSON.
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/json.hpp"
#include "py/frame/ref.hpp"
#include "runtime/task.hpp"

namespace kelvo::py::guest {

// A failed guest call, as the text form of the Python exception ("ValueError: bad").
using GuestResult = boost::system::result<json::Value, std::string>;

// Requires the GIL. The target itself when it has `method`, else the result of calling it
// with no arguments; TypeError "guest target is not callable and has no `{}` method".
Ref resolve_guest_instance(PyObject* target, const char* method);

// Requires the GIL. Resolves the instance and calls `method` with `args` positionally;
// returns the object the method returned.
Ref call_guest(PyObject* target, const char* method, const std::vector<Ref>& args);

// Requires the GIL. inspect.iscoroutine(obj): only coroutines are awaited, other
// awaitables are plain values.
bool is_coroutine(PyObject* obj);

// Finishes a call whose method returned `returned` (taken over). Must be awaited without
// the GIL. A coroutine is awaited on the task's loop; its exception becomes
// "RuntimeError: {its text form}".
Task<GuestResult> call_guest_method(GuestRef returned);

// The whole sequence, for adapters: takes the GIL, builds the arguments with `make_args`
// (called under the GIL), calls, releases the GIL and finishes. Failures of any step come
// back as the exception's text form.
template <class MakeArgs>
Task<GuestResult> invoke_guest(GuestRef target, const char* method, MakeArgs make_args);

}  // namespace kelvo::py::guest

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"

namespace kelvo::py::guest {

template <class MakeArgs>
Task<GuestResult> invoke_guest(GuestRef target, const char* method, MakeArgs make_args) {
  GuestRef returned;
  std::string failure;
  {
    WithGil gil;
    try {
      std::vector<Ref> args = make_args();
      returned = GuestRef(call_guest(target.get(), method, args));
    } catch (const PyErrorSet&) {
      failure = take_pending_description();
    }
  }
  if (!returned) co_return boost::system::result<json::Value, std::string>(boost::system::in_place_error, failure);
  co_return co_await call_guest_method(std::move(returned));
}

}  // namespace kelvo::py::guest
