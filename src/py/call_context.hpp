#pragma once
// The optional `ctx` argument of callable and retriever calls, read into the native per-call
// context.
#include "callable/call_context.hpp"
#include "py/frame/python.hpp"

namespace kelvo::py {

// Requires the GIL. Null or None gives the defaults (1,000,000 tokens, 3,600,000 ms,
// 1,000,000,000 micro-USD, 1,000 iterations, no agent id, empty trace). Anything but a dict
// (or a dict subclass) raises ValueError "ctx must be a dict or None". The keys are read in a
// fixed order; a missing key or None keeps the current value, and of two spellings of one
// budget the second wins. A value of the wrong type raises the interpreter's own conversion
// error (TypeError, OverflowError) unchanged. Throws PyErrorSet.
callable::CallContext py_to_call_context(PyObject* ctx_or_null);

}  // namespace kelvo::py
