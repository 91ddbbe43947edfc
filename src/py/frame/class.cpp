/*
 * Builds the Python type object of a native class from its ClassSpec. create_type turns the spec
 * into a slot list, has PyType_FromSpec make the type, stores it in the caller's cell and only
 * then makes the class attributes, which may need that type. Python errors on this path go through
 * wrap_pending, so the final RuntimeError keeps the original as the end of its cause chain. All of
 * it works on the interpreter's pending error and needs the GIL.
 */
#include "py/frame/class.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "py/frame/method.hpp"

namespace kelvo::py {
namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

// Raises RuntimeError(message) with the pending error as its cause, then throws.
[[noreturn]] void wrap_pending(const std::string& message) {
  PyObject *type, *value, *tb;
  // Fetching takes ownership of all three references and clears the error, so the calls below
  // start clean. If building the new exception fails, that newer error stays pending and the
  // original is dropped.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  PyObject* exc = text != nullptr ? PyObject_CallOneArg(PyExc_RuntimeError, text) : nullptr;
  Py_XDECREF(text);
  if (exc == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    throw PyErrorSet{};
  }
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyException_SetCause(exc, value);  // steals value
  }
  // SetCause has taken the reference to value, so only type and traceback are released here.
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_RuntimeError, exc);
  Py_DECREF(exc);
  throw PyErrorSet{};
}

}  // namespace

// The "--" line is the marker by which CPython splits __text_signature__ from __doc__: "Point",
// "(x)" and "A point." give "Point(x)\n--\n\nA point.".
std::string compose_class_doc(const char* name, const char* sig, const char* doc) {
  if (sig != nullptr) return fmt::format("{}{}\n--\n\n{}", name, sig, doc != nullptr ? doc : "");
  return doc != nullptr ? doc : "";
}

PyObject* create_type(const ClassSpec& spec, std::size_t basicsize, destructor dealloc, PyObject*& cell) {
  const char* class_name = spec.name;
  try {
    std::string composed = compose_class_doc(spec.name, spec.text_signature, spec.doc);
    // The doc reaches CPython as a C string, which a nul would cut short.
    if (composed.find('\0') != std::string::npos) raise(PyExc_ValueError, "class doc cannot contain nul bytes");

    // Strings handed to PyType_FromSpec must outlive the type.
    const char* full_name = intern_doc(fmt::format("kelvo_agents._native.{}.{}", spec.submodule, spec.name));
    const char* doc = composed.empty() ? nullptr : intern_doc(composed);

    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    bool has_new = false;
    for (const PyType_Slot& s : spec.slots) {
      if (s.slot == Py_tp_new) has_new = true;
    }
    // A heap type without tp_new inherits object's, which would make instances whose native value
    // was never constructed, yet dealloc_instance would still destroy it.
    if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
    // Later entries win for a repeated slot id: CPython applies slots in order.
    for (const PyType_Slot& s : spec.slots) slots.push_back(s);

    // Method and getter tables must also outlive the type; copy them into process storage.
    auto* methods = new std::vector<PyMethodDef>(spec.methods);
    // The null entry ends the table. It goes in before data() is taken, since push_back may move
    // the storage.
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods->data()});
    auto* getters = new std::vector<PyGetSetDef>(spec.getters);
    getters->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getters->data()});
    slots.push_back({0, nullptr});

    PyType_Spec type_spec{};
    type_spec.name = full_name;
    type_spec.basicsize = static_cast<int>(basicsize);
    type_spec.itemsize = 0;
    // No BASETYPE: classes are final. IMMUTABLETYPE: class attributes cannot be set.
    type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    type_spec.slots = slots.data();

    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) rethrow_pending();
    if (cell != nullptr) {  // built meanwhile by a re-entrant call: keep the first
      Py_DECREF(type);
      return cell;
    }
    // The cell now owns the only reference made here, and the returned pointer is borrowed from
    // it. A failure below must empty the cell before releasing the type, or later callers would
    // get a dangling pointer.
    cell = type;

    if (!spec.class_attrs.empty()) {
      // Written through tp_dict because setting attributes on an immutable type is refused.
      PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
      for (const ClassAttr& attr : spec.class_attrs) {
        Ref value;
        try {
          value = attr.make();
        } catch (const PyErrorSet&) {
          cell = nullptr;
          Py_DECREF(type);
          // wrap_pending always throws, so the messages nest. If attribute A of class C fails, the
          // caller sees "class C", caused by `C.__dict__`, caused by `C.A`, caused by the original
          // error.
          try {
            wrap_pending(fmt::format("An error occurred while initializing `{}.{}`", spec.name, attr.name));
          } catch (const PyErrorSet&) {
            wrap_pending(fmt::format("An error occurred while initializing `{}.__dict__`", spec.name));
          }
        }
        if (PyDict_SetItemString(dict, attr.name, value.get()) < 0) {
          cell = nullptr;
          Py_DECREF(type);
          wrap_pending(fmt::format("An error occurred while initializing `{}.__dict__`", spec.name));
        }
      }
      // Direct writes to tp_dict bypass the type's attribute cache, so it has to be invalidated by
      // hand.
      PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    }
    return type;
  } catch (const PyErrorSet&) {
    wrap_pending(fmt::format("An error occurred while initializing class {}", class_name));
  }
}

void fail_type_object(const char* name) {
  // Printing also clears the pending error, so the C++ exception thrown next leaves no Python
  // error set.
  PyErr_Print();
  throw std::runtime_error(fmt::format("failed to create type object for {}", name));
}

void raise_not_instance(PyObject* obj, const char* class_name) {
  raise(PyExc_TypeError,
        fmt::format("'{}' object cannot be converted to '{}'", _PyType_Name(Py_TYPE(obj)), class_name));
}

}  // namespace kelvo::py
