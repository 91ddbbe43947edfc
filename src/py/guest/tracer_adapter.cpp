#include "py/guest/tracer_adapter.hpp"

#include <optional>

#include <fmt/format.h>

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/settle.hpp"
#include "py/observability_classes.hpp"

namespace kelvo::py::guest {

namespace {

bool has_attr(PyObject* obj, const char* name) {
  PyObject* attr = PyObject_GetAttrString(obj, name);
  if (attr != nullptr) {
    Py_DECREF(attr);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_pending();
  PyErr_Clear();
  return false;
}

// What a call into the tracer left to do: nothing, or a coroutine (already wrapped) to await.
struct Called {
  std::optional<std::string> failure;
  GuestRef settling;
};

// Requires the GIL. Runs `call` (which returns what the method returned, or nothing when
// there was nothing to call) and wraps a returned coroutine.
template <class Call>
Called call_tracer(const char* step, Call call) {
  Called out;
  Ref returned;
  try {
    returned = call();
  } catch (const PyErrorSet&) {
    out.failure = fmt::format("py tracer {}: {}", step, take_pending_description());
    return out;
  }
  if (!returned) return out;
  try {
    if (is_coroutine(returned.get())) out.settling = GuestRef(settle_coroutine(returned.get(), SettleMode::DropValue));
  } catch (const PyErrorSet&) {
    out.failure = "inspect coroutine: " + take_pending_description();
  }
  return out;
}

Task<Result<void>> finish(Called called) {
  if (called.failure) co_return AgentError::internal(std::move(*called.failure));
  if (!called.settling) co_return Result<void>{};
  GuestResult settled = co_await call_guest_method(std::move(called.settling));
  if (!settled) co_return AgentError::internal("inspect coroutine: " + settled.error().text);
  const json::Value& v = *settled;
  if (v.is_array() && v.size() == 2 && v[0] == "raised") co_return AgentError::internal("await: " + v[1].get<std::string>());
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> GuestTracer::on_event(const Event& event) {
  Called called;
  {
    WithGil gil;
    called = call_tracer("on_event", [&]() -> Ref {
      PyObject* target = target_.get();
      // A target that neither has the method nor can make an instance is the instance.
      if (!has_attr(target, "on_event") && !PyCallable_Check(target)) return Ref();
      Ref instance = resolve_guest_instance(target, "on_event");
      if (!has_attr(instance.get(), "on_event")) return Ref();
      return call_guest(instance.get(), "on_event", {new_instance(Event(event))});
    });
  }
  co_return co_await finish(std::move(called));
}

Task<Result<void>> GuestTracer::flush() {
  Called called;
  {
    WithGil gil;
    called = call_tracer("flush", [&]() -> Ref {
      PyObject* target = target_.get();
      Ref instance = (has_attr(target, "flush") || !PyCallable_Check(target)) ? Ref::borrow(target)
                                                                             : resolve_guest_instance(target, "flush");
      // The method is looked up without a prior check: a missing one raises the
      // interpreter's own AttributeError.
      if (!has_attr(instance.get(), "flush")) check(PyObject_GetAttrString(instance.get(), "flush"));
      return call_guest(instance.get(), "flush", {});
    });
  }
  co_return co_await finish(std::move(called));
}

}  // namespace kelvo::py::guest
