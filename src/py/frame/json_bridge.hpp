#pragma once
// JSON values across the boundary. Python sees exactly what json.loads gives for the native
// text, and native code exactly what the native reader makes of json.dumps' text: plain values
// convert directly to the same result, everything else passes through the text and the
// interpreter's own `json` module.
#include <string_view>

#include "core/json.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// Requires the GIL. RuntimeError from the native writer, anything json.loads raises.
Ref json_to_py(const json::Value& value);
// Requires the GIL. Whatever json.dumps raises; RuntimeError "{reader message} at line L
// column C" when the native reader refuses the text (NaN, Infinity, nesting of 128).
json::Value py_to_json(PyObject* obj);

}  // namespace kelvo::py
