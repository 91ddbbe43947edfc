#include "py/frame/json_bridge.hpp"

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"

namespace kelvo::py {
namespace {

Ref json_function(const char* name) {
  Ref module = check(PyImport_ImportModule("json"));
  return check(PyObject_GetAttrString(module.get(), name));
}

}  // namespace

Ref json_to_py(const json::Value& value) {
  std::string text = json::dump(value);
  Ref loads = json_function("loads");
  Ref arg = to_py_str(text);
  return check(PyObject_CallOneArg(loads.get(), arg.get()));
}

json::Value py_to_json(PyObject* obj) {
  Ref dumps = json_function("dumps");
  Ref text = check(PyObject_CallOneArg(dumps.get(), obj));
  std::string_view utf8 = str_view(text.get());
  auto parsed = json::parse(utf8);
  if (!parsed) raise(PyExc_RuntimeError, parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace kelvo::py
