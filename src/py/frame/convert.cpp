/*
 * Implements the checked conversions between Python objects and native integers, floats, strings
 * and containers. Each reader either returns a value or throws with a Python error pending, so
 * callers need no sentinel checks. Containers are first turned into a tuple, which keeps their
 * items alive while converting them runs Python code.
 */
#include "py/frame/convert.hpp"

#include <fmt/format.h>

namespace kelvo::py {

const char* type_name(PyObject* obj) { return _PyType_Name(Py_TYPE(obj)); }

void raise_cannot_convert(PyObject* obj, std::string_view target) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(obj), target));
}

void raise_int_overflow() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

namespace {
// An int, or a subclass such as bool, is used directly, so True reads as 1; other objects must
// provide __index__.
Ref index_of(PyObject* obj) {
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  return check(PyNumber_Index(obj));
}
}  // namespace

// The signed read comes first because its overflow sign separates the cases: -5 is rejected, 7
// returns at once, and 2^63 overflows upwards and is read again as unsigned. 2^64 fails that
// second read too.
std::uint64_t index_to_u64(PyObject* obj) {
  Ref n = index_of(obj);
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
  if (s == -1 && PyErr_Occurred()) rethrow_pending();
  if (overflow < 0 || (overflow == 0 && s < 0)) raise_int_overflow();
  if (overflow == 0) return static_cast<std::uint64_t>(s);
  unsigned long long u = PyLong_AsUnsignedLongLong(n.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // CPython's own overflow error is cleared so that the shared text is raised instead.
    PyErr_Clear();
    raise_int_overflow();
  }
  return u;
}

std::int64_t index_to_i64(PyObject* obj) {
  Ref n = index_of(obj);
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
  // -1 is also a valid value and the result on overflow; only a pending error marks failure.
  if (s == -1 && PyErr_Occurred()) rethrow_pending();
  if (overflow != 0) raise_int_overflow();
  return s;
}

// Compares identity, not truth: 1, 0 and None are refused.
bool Converter<bool>::from(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  raise_cannot_convert(obj, "PyBool");
}

double Converter<double>::from_other(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) rethrow_pending();
  return v;
}

std::string_view str_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_cannot_convert(obj, "PyString");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // Reached, for example, for a str with lone surrogates, which has no UTF-8 form.
  if (data == nullptr) rethrow_pending();
  return {data, static_cast<std::size_t>(size)};
}

std::string Converter<std::string>::from(PyObject* obj) { return std::string(str_view(obj)); }

Ref to_py_str(std::string_view v) {
  // Bytes that are not valid UTF-8 become lone surrogates instead of raising: 0xFF turns into
  // U+DCFF.
  return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogateescape"));
}

Ref Converter<std::string>::to(std::string_view v) { return to_py_str(v); }

void check_sequence(PyObject* obj) {
  // Tested first because a str would also pass PySequence_Check.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
}

Ref fast_sequence(PyObject* obj) {
  check_sequence(obj);
  return check(PySequence_Fast(obj, "expected a sequence"));
}

SequenceItems::SequenceItems(PyObject* obj) : SequenceItems(fast_sequence(obj), 0) {}

SequenceItems::SequenceItems(const Ref& fast, Py_ssize_t first) {
  if (PyTuple_Check(fast.get())) {
    items_ = fast;
    // The tuple is shared whole and only the start is remembered. With five items and first = 2,
    // size() is 3; for a list the slice has already dropped those two, so first_ stays 0.
    first_ = first;
    return;
  }
  // A list: the caller's own, or the one PySequence_Fast filled from another sequence, which
  // Python code can reach too (gc.get_referrers). Its slice is ours alone until it becomes
  // the tuple.
  Ref rest = check(PyList_GetSlice(fast.get(), first, PY_SSIZE_T_MAX));
  items_ = check(PyList_AsTuple(rest.get()));
}

DictItems::DictItems(PyObject* dict) {
  // PyDict_Items reads the dict's own entries, as PyDict_Next does, and copes with a dict
  // that its own allocations change.
  Ref pairs = check(PyDict_Items(dict));
  // Python code could reach the list through the garbage collector and change it, but not the
  // tuple.
  pairs_ = check(PyList_AsTuple(pairs.get()));
}

}  // namespace kelvo::py
