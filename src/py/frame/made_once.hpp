#pragma once
// A Python object made on its first use and kept for the life of the process. Requires the GIL.
//
// Making it may run Python code (an import, a class body), and the interpreter may hand the
// GIL to another thread meanwhile. A C++ function-local static would hold its guard all that
// time: a second thread, arriving with the GIL in hand, would block on the guard while the
// maker waits for the GIL, both for good. The GIL guards the slot instead: two threads may
// each make one, and the first stored is the one kept.
#include "py/frame/python.hpp"

namespace kelvo::py {

// `make` gives a new reference, or nullptr (or throws) when making failed: nothing is kept
// then, and the next use tries again.
template <class Make>
PyObject* made_once(PyObject*& slot, Make make) {
  if (slot != nullptr) return slot;
  PyObject* made = make();
  if (made == nullptr) return nullptr;
  if (slot == nullptr) {
    slot = made;
  } else {
    Py_DECREF(made);
  }
  return slot;
}

}  // namespace kelvo::py
