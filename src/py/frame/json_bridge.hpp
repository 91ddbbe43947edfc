#pragma once
// JSON values across the boundary. Both directions pass through text and the interpreter's
// own `json` module, so Python sees exactly what json.loads gives and native code exactly
// what json.dumps writes.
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
