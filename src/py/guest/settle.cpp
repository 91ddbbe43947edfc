/*
 * Wraps a guest coroutine in a small Python coroutine that reports its outcome as a tagged list
 * instead of raising. The wrapper is compiled on first use and then shared by later calls, which
 * differ only in the arguments they pass.
 */
#include "py/guest/settle.hpp"

#include "py/frame/error.hpp"

namespace kelvo::py::guest {

namespace {

// BaseException also covers cancellation and SystemExit, which Exception would let through.
// _describe guards str(e) because a guest's __str__ can itself raise.
constexpr const char* kSource = R"py(
import json as _json

def _describe(e):
    try:
        text = str(e)
    except BaseException:
        text = "<exception str() failed>"
    return f"{type(e).__qualname__}: {text}"

async def settle(coro, keep_value, outcome_type):
    try:
        value = await coro
    except BaseException as e:
        return ["raised", _describe(e)]
    if not keep_value:
        return ["done"]
    if outcome_type is not None and isinstance(value, outcome_type):
        return ["outcome", value.passed, value.score, value.note]
    try:
        return ["json", _json.dumps(value)]
    except BaseException as e:
        return ["unconvertible", _describe(e)]
)py";

// Compiled once, kept for the life of the process.
PyObject* settle_function() {
  static PyObject* fn = [] {
    Ref globals = check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref ran = check(PyRun_String(kSource, Py_file_input, globals.get(), globals.get()));
    PyObject* f = PyDict_GetItemString(globals.get(), "settle");
    if (f == nullptr) rethrow_pending();
    // The dict lookup returned a borrowed reference; this one keeps the function alive after
    // globals is released.
    Py_INCREF(f);
    return f;
  }();
  return fn;
}

}  // namespace

Ref settle_coroutine(PyObject* coro, SettleMode mode, PyObject* outcome_type) {
  PyObject* keep = mode == SettleMode::KeepValue ? Py_True : Py_False;
  PyObject* type = outcome_type != nullptr ? outcome_type : Py_None;
  // Calling an async function only creates its coroutine; coro does not start until the result is
  // awaited.
  return check(PyObject_CallFunctionObjArgs(settle_function(), coro, keep, type, nullptr));
}

}  // namespace kelvo::py::guest
