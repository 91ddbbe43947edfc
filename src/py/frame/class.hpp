#pragma once
// Native values as Python classes.
//
// A class is described once (ClassSpec) and gets one type object, created on first need
// and kept for the life of the process. All classes share the same shape: base `object`,
// final (not subclassable), immutable type, no instance __dict__, no weak references, no
// setters. Instances hold exactly one native value; non-frozen classes also carry a borrow
// state so that a re-entrant call cannot observe a value that is being changed.
//
//   template <> struct kelvo::py::ClassTraits<MyValue> {
//     static ClassSpec spec();   // name, submodule, doc, signature, members
//   };
//   PyObject* type = type_object<MyValue>();
//   Ref obj = new_instance(MyValue{...});
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "py/frame/error.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

struct ClassAttr {
  const char* name;
  std::function<Ref()> make;
};

struct ClassSpec {
  const char* name = nullptr;
  const char* submodule = nullptr;       // e.g. "core"
  const char* doc = "";
  const char* text_signature = nullptr;  // e.g. "(value)"; set exactly when there is a constructor
  bool frozen = true;
  std::vector<PyMethodDef> methods;      // instance and static methods
  std::vector<PyGetSetDef> getters;      // read-only attributes
  std::vector<PyType_Slot> slots;        // protocol slots (tp_new, tp_repr, tp_richcompare, …)
  std::vector<ClassAttr> class_attrs;    // class attributes (enumeration variants)
};

template <class T>
struct ClassTraits;  // specialise with `static ClassSpec spec();`

// Layout of every instance: the header, the borrow word, then the native value.
struct InstanceHeader {
  PyObject_HEAD
  Py_ssize_t borrow;  // 0 free, >0 shared readers, -1 exclusive
};

template <class T>
struct Instance {
  InstanceHeader head;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Builds the type object from a spec (used once per class). Throws PyErrorSet with
// RuntimeError "An error occurred while initializing class {}" on failure.
// The new type is published in `cell` before its class attributes are made, since those
// are instances of the type itself; on failure the cell is left empty.
PyObject* create_type(const ClassSpec& spec, std::size_t basicsize, destructor dealloc, PyObject*& cell);

// The composed docstring: "{name}{sig}\n--\n\n{doc}" when there is a signature.
std::string compose_class_doc(const char* name, const char* sig, const char* doc);

template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Instance<T>*>(self)->value().~T();
  tp->tp_free(self);
  Py_DECREF(tp);  // heap types are referenced by their instances
}

// The process-wide type object of T; created on first need. Throws PyErrorSet on failure.
template <class T>
PyObject* type_object() {
  static PyObject* cell = nullptr;
  if (cell == nullptr) create_type(ClassTraits<T>::spec(), sizeof(Instance<T>), &dealloc_instance<T>, cell);
  return cell;
}

// Like type_object<T>() for native code that needs the class outside its submodule's
// builder: a failure is printed and reported as an internal failure.
[[noreturn]] void fail_type_object(const char* name);
template <class T>
PyObject* type_object_or_panic() {
  try {
    return type_object<T>();
  } catch (const PyErrorSet&) {
    fail_type_object(ClassTraits<T>::spec().name);
  }
}

// Allocates an instance of the class of T holding `value`.
template <class T>
Ref new_instance(T value) {
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type_object_or_panic<T>());
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (obj == nullptr) {
    throw std::runtime_error("unexpected error result while allocating an instance: out of memory");
  }
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  inst->head.borrow = 0;
  new (inst->storage) T(std::move(value));
  return Ref::steal(obj);
}

// For tp_new slots: allocates an instance of `subtype` holding `value`.
template <class T>
PyObject* new_instance_of(PyTypeObject* subtype, T value) {
  PyObject* obj = subtype->tp_alloc(subtype, 0);
  if (obj == nullptr) throw PyErrorSet{};
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  inst->head.borrow = 0;
  new (inst->storage) T(std::move(value));
  return obj;
}

// True when obj is an instance of the class of T (or a subtype).
template <class T>
bool is_instance(PyObject* obj) {
  return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type_object_or_panic<T>()));
}

[[noreturn]] void raise_not_instance(PyObject* obj, const char* class_name);

// The native value of an instance of T, or TypeError "'{}' object cannot be converted to '{}'".
// For frozen classes (no borrow needed).
template <class T>
T& value_of(PyObject* obj) {
  if (!is_instance<T>(obj)) raise_not_instance(obj, ClassTraits<T>::spec().name);
  return reinterpret_cast<Instance<T>*>(obj)->value();
}
template <class T>
T& unchecked_value(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value();
}

// Shared access to a non-frozen instance for the duration of a call.
template <class T>
class Borrowed {
 public:
  explicit Borrowed(PyObject* obj) : obj_(obj) {
    if (!is_instance<T>(obj)) raise_not_instance(obj, ClassTraits<T>::spec().name);
    auto* head = reinterpret_cast<InstanceHeader*>(obj);
    if (head->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++head->borrow;
  }
  ~Borrowed() { --reinterpret_cast<InstanceHeader*>(obj_)->borrow; }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  const T& operator*() const { return reinterpret_cast<Instance<T>*>(obj_)->value(); }
  const T* operator->() const { return &**this; }

 private:
  PyObject* obj_;
};

// Exclusive access to a non-frozen instance for the duration of a call.
template <class T>
class BorrowedMut {
 public:
  explicit BorrowedMut(PyObject* obj) : obj_(obj) {
    if (!is_instance<T>(obj)) raise_not_instance(obj, ClassTraits<T>::spec().name);
    auto* head = reinterpret_cast<InstanceHeader*>(obj);
    if (head->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
    head->borrow = -1;
  }
  ~BorrowedMut() { reinterpret_cast<InstanceHeader*>(obj_)->borrow = 0; }
  BorrowedMut(const BorrowedMut&) = delete;
  BorrowedMut& operator=(const BorrowedMut&) = delete;
  T& operator*() const { return reinterpret_cast<Instance<T>*>(obj_)->value(); }
  T* operator->() const { return &**this; }

 private:
  PyObject* obj_;
};

// Equality of value classes: == and != between instances of T compare the native values;
// anything else is NotImplemented.
template <class T>
Ref value_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance<T>(a) || !is_instance<T>(b)) {
    return Ref::borrow(Py_NotImplemented);
  }
  bool eq = unchecked_value<T>(a) == unchecked_value<T>(b);
  return Ref::borrow(eq == (op == Py_EQ) ? Py_True : Py_False);
}

}  // namespace kelvo::py
