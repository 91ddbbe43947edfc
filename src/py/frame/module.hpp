#pragma once
// Module objects and the registration primitives every submodule builder uses.
#include <string>

#include "py/frame/class.hpp"
#include "py/frame/error.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

class Module {
 public:
  // A plain module named by its bare name (not entered in sys.modules).
  static Module create(const char* name);
  explicit Module(Ref module) : module_(std::move(module)) {}

  PyObject* get() const { return module_.get(); }
  std::string name() const;

  // Appends `name` to __all__ (creating the list on first use) and sets the attribute.
  void add(const char* name, Ref value);
  // Adds the class of T under its name, creating its type object if needed.
  template <class T>
  void add_class() {
    PyObject* type = type_object<T>();
    add(ClassTraits<T>::spec().name, Ref::borrow(type));
  }
  // Adds a module-level function under its own name. `def` is copied into process storage.
  void add_function(const PyMethodDef& def);
  // Adds `child` under its __name__.
  void attach(const Module& child);
  // Attribute lookup; a missing attribute gives an empty Ref with no error pending.
  Ref find_attr(const char* name) const;

 private:
  Ref module_;
};

}  // namespace kelvo::py
