#pragma once
// How the factory adapters (the `*_from_factory` stores, embedders and indexes) call their
// registered Python object. Unlike the guest-submodule adapters (conv_helpers.hpp) they
// hand Python native record objects and plain values, read the returned object directly
// instead of through JSON, and fail with Internal errors whose texts begin "py ":
//
//   1. under the GIL: build the arguments, resolve the instance (the target when it has
//      the method, else the target called with no arguments when it is callable, else the
//      target, whose method lookup then fails with AttributeError), call the method
//      positionally; any Python error here is "{call}: {Type}: {message}";
//   2. without the GIL: await what came back when it is awaitable (await_if_coroutine);
//   3. under the GIL again, for operations that read a result: convert it; a Python error
//      there is "{call} result: {Type}: {message}".
//
// Anything awaitable is awaited, not only coroutines: a method that hands back an
// asyncio.Future or a Task has not finished its work yet, and reporting the operation as
// done before it is would let a caller read a store that does not hold the write.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/ref.hpp"
#include "runtime/task.hpp"

namespace kelvo::py::guest {

// Requires the GIL; throws PyErrorSet. The resolution rule of step 1.
Ref resolve_factory_instance(PyObject* target, const char* method);

// Requires the GIL; throws PyErrorSet. A coroutine that awaits `obj` when it is awaitable
// but not a coroutine, else `obj` itself: lets a call path that only awaits coroutines await
// every awaitable.
Ref awaitable_as_coroutine(PyObject* obj);

// Step 2. An object that is not awaitable comes back unchanged at once. A coroutine, or
// any other awaitable, runs on the task's event loop (else this thread's running loop) and
// the operation waits for its result without the GIL. Failures: Internal
// "inspect coroutine: {}" when the inspection or the hand-over to a loop fails, "await: {}"
// when the awaitable raises, each with the rendered Python exception.
Task<Result<GuestRef>> await_if_coroutine(GuestRef returned);

// Steps 1 and 2: `make_args` (called under the GIL) builds the positional arguments.
template <class MakeArgs>
Task<Result<GuestRef>> invoke_factory(GuestRef target, const char* method, std::string_view call_failure,
                                      MakeArgs make_args);

// Step 3: `read(PyObject*)` converts the result under the GIL and may throw PyErrorSet.
template <class Read>
auto read_factory_result(const GuestRef& result, std::string_view result_failure, Read read)
    -> Result<decltype(read(static_cast<PyObject*>(nullptr)))>;

}  // namespace kelvo::py::guest

namespace kelvo::py::guest {

template <class MakeArgs>
Task<Result<GuestRef>> invoke_factory(GuestRef target, const char* method, std::string_view call_failure,
                                      MakeArgs make_args) {
  GuestRef returned;
  std::string failure;
  {
    WithGil gil;
    try {
      std::vector<Ref> args = make_args();
      Ref instance = resolve_factory_instance(target.get(), method);
      Ref fn = check(PyObject_GetAttrString(instance.get(), method));
      std::vector<PyObject*> argv;
      argv.reserve(args.size());
      for (const Ref& a : args) argv.push_back(a.get());
      returned = GuestRef(check(PyObject_Vectorcall(fn.get(), argv.data(), argv.size(), nullptr)));
    } catch (const PyErrorSet&) {
      failure = take_pending_description();
    }
  }
  if (!returned) co_return AgentError::internal(std::string(call_failure) + ": " + failure);
  co_return co_await await_if_coroutine(std::move(returned));
}

template <class Read>
auto read_factory_result(const GuestRef& result, std::string_view result_failure, Read read)
    -> Result<decltype(read(static_cast<PyObject*>(nullptr)))> {
  WithGil gil;
  try {
    if constexpr (std::is_void_v<decltype(read(static_cast<PyObject*>(nullptr)))>) {
      read(result.get());
      return {};
    } else {
      return read(result.get());
    }
  } catch (const PyErrorSet&) {
    return AgentError::internal(std::string(result_failure) + " result: " + take_pending_description());
  }
}

}  // namespace kelvo::py::guest
