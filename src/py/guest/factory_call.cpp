#include "py/guest/factory_call.hpp"

#include <optional>

#include "py/frame/asyncio.hpp"

namespace kelvo::py::guest {
namespace {

// `async def` around any awaitable, so that the loop can run it as a task like a coroutine.
// Made once and kept for the life of the process.
PyObject* await_any_function() {
  static PyObject* fn = [] {
    Ref globals = check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref done = check(PyRun_String("async def _kelvo_await_any(aw):\n    return await aw\n", Py_file_input,
                                  globals.get(), globals.get()));
    PyObject* f = PyDict_GetItemString(globals.get(), "_kelvo_await_any");
    if (f == nullptr) throw std::runtime_error("could not define the awaiting helper");
    return Py_NewRef(f);
  }();
  return fn;
}

// The coroutine to run for `obj`, or nothing when it is not awaitable. Throws PyErrorSet.
std::optional<Ref> as_coroutine(PyObject* obj) {
  Ref inspect = check(PyImport_ImportModule("inspect"));
  Ref iscoroutine = check(PyObject_GetAttrString(inspect.get(), "iscoroutine"));
  Ref is_coro = check(PyObject_CallOneArg(iscoroutine.get(), obj));
  int truth = PyObject_IsTrue(is_coro.get());
  if (truth < 0) rethrow_pending();
  if (truth == 1) return Ref::borrow(obj);
  Ref isawaitable = check(PyObject_GetAttrString(inspect.get(), "isawaitable"));
  Ref is_aw = check(PyObject_CallOneArg(isawaitable.get(), obj));
  truth = PyObject_IsTrue(is_aw.get());
  if (truth < 0) rethrow_pending();
  if (truth == 0) return std::nullopt;
  return check(PyObject_CallOneArg(await_any_function(), obj));
}

}  // namespace

Ref awaitable_as_coroutine(PyObject* obj) {
  std::optional<Ref> coro = as_coroutine(obj);
  return coro ? std::move(*coro) : Ref::borrow(obj);
}

Ref resolve_factory_instance(PyObject* target, const char* method) {
  PyObject* attr = PyObject_GetAttrString(target, method);
  if (attr != nullptr) {
    Py_DECREF(attr);
    return Ref::borrow(target);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_pending();
  PyErr_Clear();
  if (PyCallable_Check(target)) return check(PyObject_CallNoArgs(target));
  // The method lookup that follows fails with the AttributeError the caller reports.
  return Ref::borrow(target);
}

Task<Result<GuestRef>> await_if_coroutine(GuestRef returned) {
  std::optional<PendingCoroutine> pending;
  {
    WithGil gil;
    std::optional<Ref> coro;
    try {
      coro = as_coroutine(returned.get());
      if (!coro) co_return std::move(returned);
      pending.emplace(PendingCoroutine::schedule(coro->get()));
    } catch (const PyErrorSet&) {
      std::string text = take_pending_description();
      if (coro) {
        // A coroutine that never runs is closed, so Python does not warn it was never awaited.
        PyObject* r = PyObject_CallMethod(coro->get(), "close", nullptr);
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
      }
      co_return AgentError::internal("inspect coroutine: " + text);
    }
  }
  PyOutcome outcome = co_await pending->wait();
  if (!outcome.ok()) {
    WithGil gil;
    co_return AgentError::internal("await: " + describe_exception(outcome.error.get()));
  }
  co_return std::move(outcome.value);
}

}  // namespace kelvo::py::guest
