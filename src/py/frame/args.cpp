/*
 * Binds the arguments of a Python call to a parameter table and words the TypeErrors for calls
 * that do not fit. The tuple-and-dict constructor flattens its input and delegates to the array
 * constructor, which fills slots_ by position, then by name through bind_keyword, and finally has
 * finish report what is missing. Slots are borrowed pointers, so the caller's objects, or held_
 * for keyword values from a dict, must outlive their use. Failed conversions pass through
 * prefix_argument_error, which adds the argument's name.
 */
#include "py/frame/args.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvo::py {
namespace {

// Two names give `'a' and 'b'`; three give `'a', 'b', and 'c'`, with a comma before the last.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

Args::Args(const char* func, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames)
    : func_(func), params_(params) {
  // slots_ is a fixed array of kMax entries, so a longer table would write past it.
  if (params.size() > kMax) throw std::logic_error("too many parameters");
  std::size_t positional = 0;
  for (const Param& p : params) {
    if (!p.keyword_only) ++positional;
  }
  // Strips the flag bit that a vectorcall caller may set in the count; the comparison and indexing
  // below need the plain number.
  nargs = PyVectorcall_NARGS(nargs);
  if (static_cast<std::size_t>(nargs) > positional) {
    std::size_t required = 0;
    for (const Param& p : params) {
      if (!p.keyword_only && p.required) ++required;
    }
    // With one required and one optional parameter, three arguments give "takes from 1 to 2
    // positional arguments but 3 were given".
    std::string takes = required == positional
                            ? fmt::format("{} positional argument{}", positional, positional == 1 ? "" : "s")
                            : fmt::format("from {} to {} positional arguments", required, positional);
    raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", func_, takes, nargs,
                                       nargs == 1 ? "was" : "were"));
  }
  // Position i goes straight into slot i, so a table must list its keyword-only parameters after
  // the positional ones.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    for (Py_ssize_t k = 0; k < nk; ++k) bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
  }
  finish();
}

Args::Args(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs)
    : func_(func), params_(params) {
  if (params.size() > kMax) throw std::logic_error("too many parameters");
  Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  std::vector<PyObject*> names;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames, held;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    // The values are held by this call, not by the dict: whoever else holds the dict may
    // change it while they are converted.
    DictItems items(kwargs);
    kwnames = check(PyTuple_New(items.size()));
    for (Py_ssize_t k = 0; k < items.size(); ++k) {
      // PyTuple_SET_ITEM steals a reference, so one is added for the tuple first.
      Py_INCREF(items.key(k));
      PyTuple_SET_ITEM(kwnames.get(), k, items.key(k));
      flat.push_back(items.value(k));
    }
    held = items.pairs();
  }
  *this = Args(func, params, flat.data(), nargs, kwnames.get());
  // Must come after the assignment above, which replaces held_ along with all other members.
  held_ = std::move(held);
}

void Args::bind_keyword(PyObject* key, PyObject* value) {
  std::string_view name = str_view(key);
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (name == params_[i].name) {
      // The slot may have been filled by position or by an earlier keyword.
      if (slots_[i] != nullptr) {
        raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", func_, name));
      }
      slots_[i] = value;
      return;
    }
  }
  raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", func_, name));
}

// Missing positional arguments are reported first; missing keyword-only ones are named only when
// no positional one is missing.
void Args::finish() {
  std::vector<const char*> missing_pos, missing_kw;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].required && slots_[i] == nullptr) {
      (params_[i].keyword_only ? missing_kw : missing_pos).push_back(params_[i].name);
    }
  }
  if (!missing_pos.empty()) {
    raise(PyExc_TypeError, fmt::format("{}() missing {} required positional argument{}: {}", func_,
                                       missing_pos.size(), missing_pos.size() == 1 ? "" : "s",
                                       quoted_list(missing_pos)));
  }
  if (!missing_kw.empty()) {
    raise(PyExc_TypeError, fmt::format("{}() missing {} required keyword argument{}: {}", func_,
                                       missing_kw.size(), missing_kw.size() == 1 ? "" : "s",
                                       quoted_list(missing_kw)));
  }
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow_pending();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, tb);  // subclasses of TypeError keep their own identity
    throw PyErrorSet{};
  }
  std::string text;
  // If str() itself fails, the text stays empty and that second error is cleared below.
  if (PyObject* s = PyObject_Str(value)) {
    if (const char* u = PyUnicode_AsUTF8(s)) text = u;
    Py_DECREF(s);
  }
  PyErr_Clear();
  Ref msg = to_py_str(fmt::format("argument '{}': {}", name, text));
  Ref exc = check(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  // PyErr_Fetch hands the traceback over separately, so it is put back on the original exception
  // before that becomes the cause.
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  PyException_SetCause(exc.get(), value);  // steals value
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_TypeError, exc.get());
  throw PyErrorSet{};
}

void Args::prefix_type_error(std::size_t i) const { prefix_argument_error(params_[i].name); }

void require_room(std::string_view subject, std::uint64_t count, std::size_t item_bytes) {
  if (count == 0 || item_bytes == 0) return;
  // Dividing the limit avoids overflow in the product below. With 4-byte items on a 64-bit system,
  // a count of 2^61 is already refused without calling malloc.
  if (count <= static_cast<std::uint64_t>(PTRDIFF_MAX) / item_bytes) {
    if (void* room = std::malloc(static_cast<std::size_t>(count) * item_bytes)) {
      std::free(room);
      return;
    }
  }
  raise(PyExc_MemoryError, fmt::format("{}: cannot allocate {} items", subject, count));
}

void Args::require_room(std::size_t i, std::uint64_t count, std::size_t item_bytes) const {
  // The `py::` qualifier is needed because the member function hides the free function of the same
  // name.
  py::require_room(fmt::format("argument '{}'", params_[i].name), count, item_bytes);
}

void Args::require_dict(std::size_t i) const {
  if (PyDict_Check(slots_[i])) return;
  // Raised and caught on the spot so that the error gets the same argument prefix as a failed
  // conversion.
  try {
    raise_cannot_convert(slots_[i], "PyDict");
  } catch (const PyErrorSet&) {
    prefix_type_error(i);
  }
}

}  // namespace kelvo::py
