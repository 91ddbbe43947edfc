#pragma once
// Small pieces shared by the mechanisms of the asyncio bridge (loop_waker, coroutine_handoff,
// awaitable). Everything here requires the GIL.
#include <memory>
#include <string>

#include "py/frame/error.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py::bridge {

// Functions of the standard library looked up once; modules live until the interpreter ends.
struct AsyncioFns {
  Ref get_running_loop;
  Ref copy_context;
  Ref run_coroutine_threadsafe;
  Ref cancelled_error;
};
const AsyncioFns& asyncio_fns();

// obj.name() as a new reference; throws PyErrorSet.
Ref call_method(PyObject* obj, const char* name);
// Calls obj.name() and drops whatever it raises; keeps a pending exception.
void call_quietly(PyObject* obj, const char* name);
// Takes the pending exception as an exception object (traceback attached).
Ref fetch_exception();

// A weak reference to `obj`, or `obj` itself when it takes none. The engine keeps what a task
// or a state of its own holds of an event loop's objects this way where a strong reference would
// be one the collector cannot see: a loop closed with work in flight would stay for ever.
GuestRef weakly(PyObject* obj);
// The object `weakly` kept, or null when it is gone.
Ref strongly(const GuestRef& kept);

// A C function object bound to native state kept in a capsule (its `self`).
template <class State>
Ref bound_function(PyMethodDef* def, std::shared_ptr<State> state) {
  auto* holder = new std::shared_ptr<State>(std::move(state));
  PyObject* cap = PyCapsule_New(holder, nullptr, [](PyObject* c) {
    delete static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (cap == nullptr) {
    delete holder;
    rethrow_pending();
  }
  Ref capsule = Ref::steal(cap);
  return check(PyCFunction_New(def, capsule.get()));
}
template <class State>
std::shared_ptr<State> capsule_state_ptr(PyObject* cap) {
  return *static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(cap, nullptr));
}
template <class State>
State& capsule_state(PyObject* cap) {
  return **static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(cap, nullptr));
}

}  // namespace kelvo::py::bridge
