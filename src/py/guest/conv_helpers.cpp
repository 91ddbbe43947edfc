#include "py/guest/conv_helpers.hpp"

#include <fmt/format.h>

#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"

namespace kelvo::py::guest {

Ref resolve_guest_instance(PyObject* target, const char* method) {
  PyObject* attr = PyObject_GetAttrString(target, method);
  if (attr != nullptr) {
    Py_DECREF(attr);
    return Ref::borrow(target);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_pending();
  PyErr_Clear();
  if (PyCallable_Check(target)) return check(PyObject_CallNoArgs(target));
  raise(PyExc_TypeError, fmt::format("guest target is not callable and has no `{}` method", method));
}

Ref call_guest(PyObject* target, const char* method, const std::vector<Ref>& args) {
  Ref instance = resolve_guest_instance(target, method);
  Ref fn = check(PyObject_GetAttrString(instance.get(), method));
  std::vector<PyObject*> argv;
  argv.reserve(args.size());
  for (const Ref& a : args) argv.push_back(a.get());
  return check(PyObject_Vectorcall(fn.get(), argv.data(), argv.size(), nullptr));
}

bool is_coroutine(PyObject* obj) {
  Ref inspect = check(PyImport_ImportModule("inspect"));
  Ref iscoroutine = check(PyObject_GetAttrString(inspect.get(), "iscoroutine"));
  Ref answer = check(PyObject_CallOneArg(iscoroutine.get(), obj));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) rethrow_pending();
  return truth == 1;
}

namespace {

GuestResult convert(PyObject* value) {
  try {
    return GuestResult(boost::system::in_place_value, py_to_json(value));
  } catch (const PyErrorSet&) {
    return GuestResult(boost::system::in_place_error, take_pending_description());
  }
}

}  // namespace

Task<GuestResult> call_guest_method(GuestRef returned) {
  std::optional<PendingCoroutine> pending;
  {
    WithGil gil;
    try {
      if (!is_coroutine(returned.get())) co_return convert(returned.get());
      pending.emplace(PendingCoroutine::schedule(returned.get()));
    } catch (const PyErrorSet&) {
      co_return GuestResult(boost::system::in_place_error, take_pending_description());
    }
  }
  PyOutcome outcome = co_await pending->wait();
  WithGil gil;
  if (!outcome.ok()) {
    co_return GuestResult(boost::system::in_place_error,
                          "RuntimeError: " + describe_exception(outcome.error.get()));
  }
  co_return convert(outcome.value.get());
}

}  // namespace kelvo::py::guest
