/*
 * Wraps the Python C API for the asyncio bridge, turning its error returns into exceptions, null
 * references or an untouched error state; what weakly keeps must be read back through strongly,
 * which tells a weak reference from the object itself.
 */
#include "py/frame/asyncio_support.hpp"

namespace kelvo::py::bridge {

const AsyncioFns& asyncio_fns() {
  static AsyncioFns* fns = nullptr;
  if (fns == nullptr) {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref contextvars = check(PyImport_ImportModule("contextvars"));
    auto* f = new AsyncioFns{check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")),
                             check(PyObject_GetAttrString(contextvars.get(), "copy_context")),
                             check(PyObject_GetAttrString(asyncio.get(), "run_coroutine_threadsafe")),
                             check(PyObject_GetAttrString(asyncio.get(), "CancelledError"))};
    // The imports above can let another thread run and fill the table first; the one stored first
    // stays, so references already returned keep naming it.
    if (fns == nullptr) fns = f;
  }
  return *fns;
}

GuestRef weakly(PyObject* obj) {
  PyObject* ref = PyWeakref_NewRef(obj, nullptr);
  if (ref == nullptr) {
    // Left pending, this error would surface in a later, unrelated call.
    PyErr_Clear();
    return GuestRef(Ref::borrow(obj));
  }
  return GuestRef(Ref::steal(ref));
}

Ref strongly(const GuestRef& kept) {
  if (!kept) return Ref();
  if (!PyWeakref_CheckRef(kept.get())) return Ref::borrow(kept.get());
  PyObject* obj = PyWeakref_GetObject(kept.get());
  if (obj == nullptr || obj == Py_None) return Ref();
  // The lookup only borrows, so a reference is taken before other code can free the object.
  return Ref::borrow(obj);
}

Ref call_method(PyObject* obj, const char* name) { return check(PyObject_CallMethod(obj, name, nullptr)); }

void call_quietly(PyObject* obj, const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(obj, name, nullptr);
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

Ref fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may be a bare message or null; normalizing makes it an exception instance.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

}  // namespace kelvo::py::bridge
