#pragma once
// Trampolines from CPython's calling conventions into binding functions, and the method /
// function tables built from them. No exception leaves a trampoline: binding functions throw
// PyErrorSet (or anything else, which becomes PanicException) and the trampoline turns it
// into the C-API failure value. They are not noexcept all the same: the interpreter may end
// the calling thread with a forced unwind, which must go on through (gil.hpp).
//
// Binding function shapes:
//   method / static method / module function:
//       Ref fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
//   getter:        Ref fn(PyObject* self)
//   repr / str:    Ref fn(PyObject* self)
//   constructor:   PyObject* fn(PyTypeObject* type, PyObject* args, PyObject* kwargs)  (new ref)
//   hash:          Py_hash_t fn(PyObject* self)
//   richcompare:   Ref fn(PyObject* a, PyObject* b, int op)
#include <string>

#include "py/frame/error.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// A trampoline as the pointer a PyType_Slot holds.
inline void* slot(auto fn) { return reinterpret_cast<void*>(fn); }

// Keeps a composed docstring alive for the process (CPython keeps pointers to it).
const char* intern_doc(std::string doc);
// "{name}{sig}\n--\n\n{doc}" when sig is given, else doc.
const char* method_doc(const char* name, const char* sig, const char* doc);

template <auto Fn>
PyObject* fast_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* { return Fn(self, args, nargs, kwnames).release(); },
               static_cast<PyObject*>(nullptr));
}

template <auto Fn>
PyObject* unary_trampoline(PyObject* self) {
  return guard([&]() -> PyObject* { return Fn(self).release(); }, static_cast<PyObject*>(nullptr));
}

template <auto Fn>
PyObject* getter_trampoline(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return Fn(self).release(); }, static_cast<PyObject*>(nullptr));
}

template <auto Fn>
PyObject* new_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* { return Fn(type, args, kwargs); }, static_cast<PyObject*>(nullptr));
}

template <auto Fn>
Py_hash_t hash_trampoline(PyObject* self) {
  return guard([&]() -> Py_hash_t { return Fn(self); }, static_cast<Py_hash_t>(-1));
}

template <auto Fn>
PyObject* richcompare_trampoline(PyObject* a, PyObject* b, int op) {
  return guard([&]() -> PyObject* { return Fn(a, b, op).release(); }, static_cast<PyObject*>(nullptr));
}

// An instance method: `sig` is the text signature with `$self`, e.g. "($self, key, value=None)".
template <auto Fn>
PyMethodDef method(const char* name, const char* sig, const char* doc = "") {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_trampoline<Fn>)),
                     METH_FASTCALL | METH_KEYWORDS, method_doc(name, sig, doc)};
}

// A static method (self is null) or a module-level function (self is the module).
template <auto Fn>
PyMethodDef static_method(const char* name, const char* sig, const char* doc = "") {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_trampoline<Fn>)),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, method_doc(name, sig, doc)};
}
template <auto Fn>
PyMethodDef function(const char* name, const char* sig, const char* doc = "") {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_trampoline<Fn>)),
                     METH_FASTCALL | METH_KEYWORDS, method_doc(name, sig, doc)};
}

template <auto Fn>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
  return PyGetSetDef{name, &getter_trampoline<Fn>, nullptr, doc, nullptr};
}

}  // namespace kelvo::py
