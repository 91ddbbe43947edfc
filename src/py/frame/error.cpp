/*
 * Moves failures between C++ and Python in both directions. Going out, the raise functions set a
 * pending Python exception and throw PyErrorSet, and translate_current_exception does the same for
 * whatever C++ threw, without throwing again. Coming in, the take functions clear the pending
 * exception and keep its text; an origin can also keep the object, so that raise_with_origin can
 * chain it to a later exception.
 */
#include "py/frame/error.hpp"

#include "py/frame/keys.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace kelvo::py {

void raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // Text that is not valid UTF-8 ends here, with the decoding error pending instead of `type`.
  if (text == nullptr) throw PyErrorSet{};
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw PyErrorSet{};
}

void rethrow_pending() {
  // PyErrorSet promises a pending exception, so a failure without one becomes a logic_error, which
  // translate_current_exception turns into a panic.
  if (PyErr_Occurred()) throw PyErrorSet{};
  throw std::logic_error("a Python call failed without setting an exception");
}

Ref check(PyObject* p) {
  if (p == nullptr) rethrow_pending();
  return Ref::steal(p);
}

Ref import_module(const char* name) {
  PyObject* key = key_object(name);
  PyObject* module = PyImport_GetModule(key);
  if (module != nullptr) return Ref::steal(module);
  // Null means either that the module is not in sys.modules, with no exception set, or that the
  // lookup failed; only the first goes on to the import.
  if (PyErr_Occurred()) rethrow_pending();
  return check(PyImport_Import(key));
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "kelvo_agents.PanicException",
        "An internal failure of the native engine. Derives from BaseException so that\n"
        "ordinary `except Exception` handlers do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_panic(std::string_view message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the type creation left its own error set
  // Decodes with replacement, unlike raise, so stray bytes in a what() text still give a panic
  // message.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception being handled to sort it by type. bad_alloc is caught before its base
    // std::exception, or it would end as a panic instead of Python's MemoryError.
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) set_panic("internal error: failure reported without a Python exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("internal error: unknown native exception");
  }
}

std::string describe_exception(PyObject* exc) {
  PyTypeObject* tp = Py_TYPE(exc);
  std::string name;
  PyObject* qual = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__qualname__");
  if (qual != nullptr && PyUnicode_Check(qual)) {
    if (const char* q = PyUnicode_AsUTF8(qual)) name = q;
  }
  Py_XDECREF(qual);
  // Drops a failed lookup or conversion of the name: tp_name stands in for it, and PyObject_Str
  // must not run with an exception set.
  PyErr_Clear();
  if (name.empty()) name = tp->tp_name;
  PyObject* s = PyObject_Str(exc);
  if (s == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  const char* utf8 = PyUnicode_AsUTF8(s);
  std::string out;
  if (utf8 == nullptr) {
    PyErr_Clear();
    out = name + ": <exception str() failed>";
  } else {
    out = fmt::format("{}: {}", name, utf8);
  }
  Py_DECREF(s);
  return out;
}

ErrorOriginPtr origin_of(PyObject* exc) {
  if (exc == nullptr) return nullptr;
  return std::make_shared<PyErrorOrigin>(GuestRef(exc));
}

bool is_interrupt(PyObject* exc) noexcept {
  return exc != nullptr && (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) ||
                            PyErr_GivenExceptionMatches(exc, PyExc_SystemExit));
}

ErrorOriginPtr coroutine_origin_of(PyObject* exc) {
  if (exc == nullptr) return nullptr;
  return std::make_shared<PyErrorOrigin>(GuestRef(exc), is_interrupt(exc));
}

PyObject* origin_exception(const ErrorOriginPtr& origin) noexcept {
  // A null origin, or one of another kind, casts to null. The pointer returned is borrowed, so the
  // origin must outlive its use.
  auto* py = dynamic_cast<const PyErrorOrigin*>(origin.get());
  return py != nullptr ? py->exception().get() : nullptr;
}

TakenError error_of(PyObject* exc) { return TakenError{describe_exception(exc), origin_of(exc)}; }

TakenError take_pending_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return TakenError{"unknown error", nullptr};
  PyErr_NormalizeException(&type, &value, &tb);
  // The fetch hands over the traceback apart from the value, and the origin keeps only the value,
  // so it is attached here or lost.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  TakenError out = value != nullptr ? error_of(value) : TakenError{"unknown error", nullptr};
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

void raise_with_origin(PyObject* type, std::string_view message, const ErrorOriginPtr& origin) {
  PyObject* cause = origin_exception(origin);
  if (cause == nullptr) raise(type, message);
  if (origin->interrupts()) {
    // The interrupt itself, as asyncio gives it to whoever awaits the task that raised it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause)), cause);
    throw PyErrorSet{};
  }
  Ref text = check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // Built by hand because a cause can be set only on an instance, not on the type and text that
  // raise passes.
  Ref exc = check(PyObject_CallOneArg(type, text.get()));
  PyException_SetCause(exc.get(), Ref::borrow(cause).release());  // steals the new reference
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw PyErrorSet{};
}

std::string take_pending_description() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "unknown error";
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = value != nullptr ? describe_exception(value) : "unknown error";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace kelvo::py
