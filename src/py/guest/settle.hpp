#pragma once
// Awaiting a guest's coroutine when the adapter needs more than its JSON result: the
// awaited object itself (an outcome instance, a value to drop) or where a failure happened.
//
// The coroutine is wrapped in one that never raises and always returns a JSON-ready tagged
// list, and that wrapper goes through the guest-call path (call_guest_method) like any
// other. So a failure that path reports can only be the scheduling of the coroutine.
#include <string>

#include "core/json.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py::guest {

// Requires the GIL. A new coroutine awaiting `coro`. Its result is one of:
//   ["raised", "{Type}: {message}"]            the coroutine raised
//   ["done"]                                   finished, and `mode` is DropValue
//   ["outcome", passed, score, note]           finished with an instance of `outcome_type`
//   ["json", "{json.dumps of the value}"]      finished with any other value
//   ["unconvertible", "{Type}: {message}"]     json.dumps refused that value
enum class SettleMode { DropValue, KeepValue };
Ref settle_coroutine(PyObject* coro, SettleMode mode, PyObject* outcome_type = nullptr);

}  // namespace kelvo::py::guest
