#pragma once
// Conversions between Python objects and native values, with the binding layer's texts.
//
// from_py<T>(obj) raises (throws PyErrorSet) with:
//   integers  TypeError from __index__ ("'str' object cannot be interpreted as an integer"),
//             OverflowError "out of range integral type conversion attempted";
//   floats    whatever float(obj) raises;
//   bool      exactly True/False, else "'{}' object cannot be converted to 'PyBool'";
//   strings   str or a subclass, else "'{}' object cannot be converted to 'PyString'";
//   vectors   any sequence but str ("Can't extract `str` to `Vec`").
//
// A container handed over from Python can change while it is read: converting one item may
// run Python code (an item's __float__, __index__, __eq__, a finalizer) that clears the list
// or dict it came from, and an item borrowed from it would then be freed under the reader.
// Read containers through SequenceItems and DictItems, which hold every item for as long as
// they live, or hold a reference to each item before any call that can run Python.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "py/frame/error.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

const char* type_name(PyObject* obj);
[[noreturn]] void raise_cannot_convert(PyObject* obj, std::string_view target);

template <class T, class Enable = void>
struct Converter;  // specialised below; `static T from(PyObject*)`, `static Ref to(const T&)`

template <class T>
T from_py(PyObject* obj) {
  return Converter<T>::from(obj);
}
template <class T>
Ref to_py(const T& value) {
  return Converter<T>::to(value);
}

// Integers: through __index__, range-checked for the target width.
std::uint64_t index_to_u64(PyObject* obj);
std::int64_t index_to_i64(PyObject* obj);
[[noreturn]] void raise_int_overflow();

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T from(PyObject* obj) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = index_to_u64(obj);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) raise_int_overflow();
      return static_cast<T>(v);
    } else {
      std::int64_t v = index_to_i64(obj);
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        raise_int_overflow();
      return static_cast<T>(v);
    }
  }
  static bool runs_no_python(PyObject* obj) noexcept { return PyLong_CheckExact(obj); }
  static Ref to(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    } else {
      return check(PyLong_FromLongLong(static_cast<long long>(v)));
    }
  }
};

template <>
struct Converter<bool> {
  static bool from(PyObject* obj);
  static bool runs_no_python(PyObject*) noexcept { return true; }
  static Ref to(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

template <>
struct Converter<double> {
  static double from(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    return from_other(obj);
  }
  static double from_other(PyObject* obj);
  static bool runs_no_python(PyObject* obj) noexcept { return PyFloat_CheckExact(obj) || PyLong_CheckExact(obj); }
  static Ref to(double v) { return check(PyFloat_FromDouble(v)); }
};

template <>
struct Converter<float> {
  static float from(PyObject* obj) { return static_cast<float>(Converter<double>::from(obj)); }
  static bool runs_no_python(PyObject* obj) noexcept { return Converter<double>::runs_no_python(obj); }
  static Ref to(float v) { return check(PyFloat_FromDouble(static_cast<double>(v))); }
};

template <>
struct Converter<std::string> {
  static std::string from(PyObject* obj);
  static bool runs_no_python(PyObject* obj) noexcept { return PyUnicode_Check(obj); }
  static Ref to(std::string_view v);
};

// The UTF-8 text of a str without copying; valid while `obj` lives.
std::string_view str_view(PyObject* obj);
Ref to_py_str(std::string_view v);

template <class T>
struct Converter<std::optional<T>> {
  static std::optional<T> from(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return Converter<T>::from(obj);
  }
  static Ref to(const std::optional<T>& v) {
    if (!v) return Ref::borrow(Py_None);
    return Converter<T>::to(*v);
  }
};


// TypeError "Can't extract `str` to `Vec`" for a str, "'{}' object cannot be converted to
// 'Sequence'" for anything that is not a sequence.
void check_sequence(PyObject* obj);

// The items of a sequence argument (not a str: check_sequence's texts), as they were when it
// was read, held by a tuple that no Python code can change. A tuple is used as it is; a list,
// or any other sequence, is copied.
class SequenceItems {
 public:
  explicit SequenceItems(PyObject* obj);
  // The items from `first` on of `fast`, a result of PySequence_Fast.
  SequenceItems(const Ref& fast, Py_ssize_t first);

  Py_ssize_t size() const noexcept { return PyTuple_GET_SIZE(items_.get()) - first_; }
  // Borrowed from the held tuple: valid while this lives.
  PyObject* operator[](Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(items_.get(), first_ + i); }
  std::span<PyObject* const> items() const noexcept {
    return {reinterpret_cast<PyTupleObject*>(items_.get())->ob_item + first_, static_cast<std::size_t>(size())};
  }
  PyObject* const* begin() const noexcept { return items().data(); }
  PyObject* const* end() const noexcept { return items().data() + items().size(); }

 private:
  Ref items_;
  Py_ssize_t first_ = 0;
};

// The (key, value) pairs of a dict or dict subclass (its own entries, not what an overridden
// items() says), in order, as they were when it was read; each pair is held for as long as
// this lives.
class DictItems {
 public:
  explicit DictItems(PyObject* dict);

  Py_ssize_t size() const noexcept { return PyTuple_GET_SIZE(pairs_.get()); }
  // Borrowed from the held pairs: valid while this lives.
  PyObject* key(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(PyTuple_GET_ITEM(pairs_.get(), i), 0); }
  PyObject* value(Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(PyTuple_GET_ITEM(pairs_.get(), i), 1); }
  // What holds the pairs, for a holder that outlives this.
  const Ref& pairs() const noexcept { return pairs_; }

 private:
  Ref pairs_;
};

// Check_sequence, then PySequence_Fast with its text ("expected a sequence").
Ref fast_sequence(PyObject* obj);

// Converter<T>::runs_no_python(item), where T's converter has it, tells whether converting
// `item` can run no Python code (an exact float or int, a str, ...): such items are read from
// the caller's list in place, without a copy of it.
template <class T>
concept ReadsInPlace = requires(PyObject* item) {
  { Converter<T>::runs_no_python(item) } -> std::same_as<bool>;
};

template <class T>
struct Converter<std::vector<T>> {
  static std::vector<T> from(PyObject* obj) {
    Ref fast = fast_sequence(obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    Py_ssize_t i = 0;
    if constexpr (ReadsInPlace<T>) {
      // Nothing can change the list while only such items are read; from the first other
      // item on, the rest is read from a copy, which is then the list as it was at the start.
      PyObject** items = PySequence_Fast_ITEMS(fast.get());
      for (; i < n && Converter<T>::runs_no_python(items[i]); ++i) out.push_back(Converter<T>::from(items[i]));
      if (i == n) return out;
    }
    SequenceItems rest(fast, i);
    for (PyObject* item : rest) out.push_back(Converter<T>::from(item));
    return out;
  }
  static Ref to(const std::vector<T>& v) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Converter<T>::to(v[i]).release());
    }
    return list;
  }
};

}  // namespace kelvo::py
