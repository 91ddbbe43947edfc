#pragma once
// Dict keys and attribute names the engine uses again and again ("render", "agent_id", ...).
// PyDict_SetItemString and PyObject_GetAttrString decode and hash the name anew every time; the
// views a guest call hands over, and the method it looks up, are built on every call, so each
// name's interned str object is made once instead and kept for the life of the process. Only
// for the engine's own fixed names: the cache never shrinks. Requires the GIL, which guards it.
#include "py/frame/python.hpp"

namespace kelvo::py {

// The str object for `name` (borrowed, never released); throws PyErrorSet when it cannot be
// made.
PyObject* key_object(const char* name);

// dict[name] = value; throws PyErrorSet.
void set_item(PyObject* dict, const char* name, PyObject* value);

}  // namespace kelvo::py
