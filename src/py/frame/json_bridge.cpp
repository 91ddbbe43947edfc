#include "py/frame/json_bridge.hpp"

#include <cmath>
#include <optional>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"

namespace kelvo::py {
namespace {

// The interpreter's own json module, as sys.modules holds it (imported on first use).
Ref json_function(const char* name) {
  return check(PyObject_GetAttrString(import_module("json").get(), name));
}

// Plain values (exact None, bool, int, float, str, list, tuple and dict with str keys, not
// nested deeply) convert directly: for them the result is exactly what the round trip through
// json.dumps / json.loads and the native text gives, without the text. Anything else (a
// subclass, NaN, a non-str key, an integer beyond 64 bits, a lone surrogate, deep nesting)
// answers "not plain" and takes the round trip, with its own results and errors.
//
// The walk reads lists and dicts through borrowed items, which holds only because nothing in
// it runs Python code. So a value that is not plain ends the whole walk, and the round trip is
// made of the outermost value: never of a nested one while its list or dict is being walked,
// since json.dumps runs Python code (a dict subclass's items()) that may change them.
constexpr int kDirectDepth = 64;

bool direct_to_json(PyObject* obj, json::Value& out, int depth) {
  if (obj == Py_None) {
    out = nullptr;
    return true;
  }
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (v >= 0) {
        out = static_cast<std::uint64_t>(v);
      } else {
        out = static_cast<std::int64_t>(v);
      }
      return true;
    }
    if (overflow < 0) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<std::uint64_t>(u);
    return true;
  }
  if (PyFloat_CheckExact(obj)) {
    double d = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    out = std::string(utf8, static_cast<std::size_t>(size));
    return true;
  }
  if (depth >= kDirectDepth) return false;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const bool list = PyList_CheckExact(obj);
    json::Value arr = json::Value::array();
    // A list may change while it is walked (an item's conversion runs no Python code here,
    // but read the size each time all the same).
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)); ++i) {
      PyObject* item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
      json::Value v;
      if (!direct_to_json(item, v, depth + 1)) return false;
      arr.push_back(std::move(v));
    }
    out = std::move(arr);
    return true;
  }
  if (PyDict_CheckExact(obj)) {
    json::Value o = json::Value::object();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
      }
      json::Value v;
      if (!direct_to_json(value, v, depth + 1)) return false;
      // json.dumps writes every pair and the reader keeps the last of a repeated key; str
      // keys of one dict never repeat.
      o[std::string(utf8, static_cast<std::size_t>(size))] = std::move(v);
    }
    out = std::move(o);
    return true;
  }
  return false;
}

// The Python value json.loads gives for the native writer's text of `value`, or null (no
// error set) when the value is not plain (non-finite floats, binary, text that is not UTF-8,
// deep nesting).
Ref direct_to_py(const json::Value& value, int depth) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
      return Ref::borrow(Py_None);
    case value_t::boolean:
      return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
    case value_t::number_unsigned:
      return check(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case value_t::number_integer:
      return check(PyLong_FromLongLong(value.get<std::int64_t>()));
    case value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return Ref();
      return check(PyFloat_FromDouble(d));
    }
    case value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
      if (str == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) rethrow_pending();
        PyErr_Clear();
      }
      return Ref::steal(str);
    }
    case value_t::array: {
      if (depth >= kDirectDepth) return Ref();
      Ref list = check(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t i = 0;
      for (const json::Value& item : value) {
        Ref v = direct_to_py(item, depth + 1);
        if (!v) return Ref();
        PyList_SET_ITEM(list.get(), i++, v.release());
      }
      return list;
    }
    case value_t::object: {
      if (depth >= kDirectDepth) return Ref();
      Ref dict = check(PyDict_New());
      for (auto it = value.begin(); it != value.end(); ++it) {
        Ref v = direct_to_py(it.value(), depth + 1);
        if (!v) return Ref();
        Ref key = Ref::steal(PyUnicode_DecodeUTF8(it.key().data(), static_cast<Py_ssize_t>(it.key().size()), "strict"));
        if (!key) {
          if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) rethrow_pending();
          PyErr_Clear();
          return Ref();
        }
        check_status(PyDict_SetItem(dict.get(), key.get(), v.get()));
      }
      return dict;
    }
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  return Ref();
}

}  // namespace

Ref json_to_py(const json::Value& value) {
  if (Ref direct = direct_to_py(value, 0)) return direct;
  std::string text = json::dump(value);
  Ref loads = json_function("loads");
  Ref arg = to_py_str(text);
  return check(PyObject_CallOneArg(loads.get(), arg.get()));
}

json::Value py_to_json(PyObject* obj) {
  json::Value direct;
  if (direct_to_json(obj, direct, 0)) return direct;
  Ref dumps = json_function("dumps");
  Ref text = check(PyObject_CallOneArg(dumps.get(), obj));
  std::string_view utf8 = str_view(text.get());
  auto parsed = json::parse(utf8);
  if (!parsed) raise(PyExc_RuntimeError, parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace kelvo::py
