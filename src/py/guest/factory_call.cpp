#include "py/guest/factory_call.hpp"

#include <string_view>

#include "py/frame/convert.hpp"

namespace kelvo::py::guest {
namespace {

// `async def` around any awaitable, so that the call path can run it like a coroutine.
// Made once and kept for the life of the process.
PyObject* await_any_function() {
  static PyObject* fn = [] {
    Ref globals = check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref done = check(PyRun_String("async def _kelvo_await_any(aw):\n    return await aw\n", Py_file_input,
                                  globals.get(), globals.get()));
    PyObject* f = PyDict_GetItemString(globals.get(), "_kelvo_await_any");
    if (f == nullptr) throw std::runtime_error("could not define the awaiting helper");
    return Py_NewRef(f);
  }();
  return fn;
}

bool truth_of(Ref answer) {
  const int t = PyObject_IsTrue(answer.get());
  if (t < 0) rethrow_pending();
  return t == 1;
}

// self is the tuple (target, method name, rule).
PyObject* forward_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guard(
      [&]() -> PyObject* {
        PyObject* target = PyTuple_GET_ITEM(self, 0);
        const std::string method(str_view(PyTuple_GET_ITEM(self, 1)));
        const auto rule = static_cast<Resolve>(PyLong_AsLong(PyTuple_GET_ITEM(self, 2)));
        Ref instance = resolve_instance(target, method.c_str(), rule);
        Ref fn = check(PyObject_GetAttrString(instance.get(), method.c_str()));
        Ref returned = check(PyObject_Vectorcall(fn.get(), args, static_cast<std::size_t>(nargs), nullptr));
        return awaitable_as_coroutine(returned.get()).release();
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef forward_def = {"forward", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_call)),
                           METH_FASTCALL, nullptr};

}  // namespace

Ref awaitable_as_coroutine(PyObject* obj) {
  if (is_coroutine(obj)) return Ref::borrow(obj);
  Ref inspect = check(PyImport_ImportModule("inspect"));
  Ref isawaitable = check(PyObject_GetAttrString(inspect.get(), "isawaitable"));
  if (!truth_of(check(PyObject_CallOneArg(isawaitable.get(), obj)))) return Ref::borrow(obj);
  return check(PyObject_CallOneArg(await_any_function(), obj));
}

GuestRef awaiting_forwarder(const GuestTarget& target, std::initializer_list<const char*> methods, Resolve rule) {
  Ref types = check(PyImport_ImportModule("types"));
  Ref ns_type = check(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
  Ref kwargs = check(PyDict_New());
  Ref rule_value = to_py(static_cast<long>(rule));
  for (const char* m : methods) {
    Ref self = check(PyTuple_Pack(3, target.get(), to_py_str(m).get(), rule_value.get()));
    Ref fn = check(PyCFunction_New(&forward_def, self.get()));
    check_status(PyDict_SetItemString(kwargs.get(), m, fn.get()));
  }
  Ref empty = check(PyTuple_New(0));
  return GuestRef(check(PyObject_Call(ns_type.get(), empty.get(), kwargs.get())));
}

AgentError factory_error(const GuestError& error, const FactoryLabels& labels) {
  switch (error.step) {
    case GuestStep::Call: return error.to_error(ErrorKind::Internal, labels.call + ": " + error.text);
    case GuestStep::Inspect: return error.to_error(ErrorKind::Internal, "inspect coroutine: " + error.text);
    case GuestStep::Await: return error.to_error(ErrorKind::Internal, "await: " + error.text);
    case GuestStep::Result: break;
  }
  return error.to_error(ErrorKind::Internal, labels.result + ": " + error.text);
}

Task<Result<void>> invoke_factory_dropping(GuestRef forwarder, const char* method, FactoryLabels labels,
                                           MakeArgs make_args) {
  Task<Result<bool>> call = invoke_factory<bool>(std::move(forwarder), method, std::move(labels), std::move(make_args),
                                                 [](PyObject*) { return true; });
  Result<bool> r = co_await std::move(call);
  if (!r) co_return r.error();
  co_return Result<void>();
}

}  // namespace kelvo::py::guest
