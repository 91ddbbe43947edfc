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
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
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
  static Ref to(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

template <>
struct Converter<double> {
  static double from(PyObject* obj);
  static Ref to(double v) { return check(PyFloat_FromDouble(v)); }
};

template <>
struct Converter<float> {
  static float from(PyObject* obj) { return static_cast<float>(Converter<double>::from(obj)); }
  static Ref to(float v) { return check(PyFloat_FromDouble(static_cast<double>(v))); }
};

template <>
struct Converter<std::string> {
  static std::string from(PyObject* obj);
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


void check_sequence(PyObject* obj);

template <class T>
struct Converter<std::vector<T>> {
  static std::vector<T> from(PyObject* obj) {
    check_sequence(obj);
    Ref fast = check(PySequence_Fast(obj, "expected a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Converter<T>::from(items[i]));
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
