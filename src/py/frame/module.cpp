/*
 * Builds Python module objects and reads them back. Functions, classes and child modules are all
 * published through add, which records the name in `__all__` before setting the attribute. A
 * missing attribute is absorbed, in add and find_attr; other lookup errors go on to the caller.
 */
#include "py/frame/module.hpp"

#include <deque>

namespace kelvo::py {

Module Module::create(const char* name) { return Module(check(PyModule_New(name))); }

std::string Module::name() const {
  const char* n = PyModule_GetName(module_.get());
  if (n == nullptr) rethrow_pending();
  return n;
}

void Module::add(const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module_.get(), "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_pending();
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module_.get(), "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) raise(PyExc_TypeError, "`__all__` must be a list");
  Ref text = check(PyUnicode_FromString(name));
  // A name added twice is listed twice, while the attribute keeps only the later value.
  check_status(PyList_Append(all.get(), text.get()));
  check_status(PyObject_SetAttrString(module_.get(), name, value.get()));
}

void Module::add_function(const PyMethodDef& def) {
  static auto* defs = new std::deque<PyMethodDef>();  // referenced by the function objects
  defs->push_back(def);
  // push_back on a deque leaves existing entries where they are, so this pointer stays good as
  // later functions are added.
  PyMethodDef* stored = &defs->back();
  Ref modname = check(PyModule_GetNameObject(module_.get()));
  Ref fn = check(PyCFunction_NewEx(stored, module_.get(), modname.get()));
  add(stored->ml_name, std::move(fn));
}

void Module::attach(const Module& child) {
  std::string n = child.name();
  add(n.c_str(), Ref::borrow(child.get()));
}

Ref Module::find_attr(const char* name) const {
  PyObject* v = PyObject_GetAttrString(module_.get(), name);
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_pending();
    PyErr_Clear();
    return Ref();
  }
  return Ref::steal(v);
}

}  // namespace kelvo::py
