#pragma once
// Taking and giving up the GIL, and living with an interpreter that ends threads.
//
// Threads and Python:
// - Python code runs only on threads that can afford to be ended inside it: the caller's own
//   Python thread, and the guest pool (src/py/guest/conv_helpers.hpp). Never on a runtime
//   (event) thread, never inside a task's steps: when the interpreter finalizes, a thread
//   that asks for the GIL is ended by a forced unwind (abi::__forced_unwind), and the
//   coroutine frames of a task catch everything, which aborts the process.
// - A forced unwind must pass through every frame of ours: no `catch (...)` that does not
//   rethrow it (core/forced_unwind.hpp), no noexcept function or
//   destructor on a path that can take the GIL (WithoutGil's destructor may re-take it and
//   is therefore noexcept(false)). A thread being ended holds no GIL: once shutdown began,
//   Ref and WithGil let go of nothing on a thread that does not hold it (holds_gil()).
// - Native threads that want Python go through WithGil, which checks first that the
//   interpreter is usable (and throws InterpreterClosing otherwise); after finalization
//   PyGILState_Check answers yes on every thread, so it cannot be asked first.
#include <exception>
#include <stdexcept>

#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// Thrown by WithGil on a native thread once the interpreter has begun shutting down: the
// native work that wanted Python ends there instead of racing interpreter finalization.
struct InterpreterClosing : std::runtime_error {
  InterpreterClosing() : std::runtime_error("the Python interpreter is shutting down") {}
};

// True while Python can be entered at all: initialised, not finalizing, and our exit hook
// has not run yet. Native threads must not touch Python once it is false.
bool interpreter_alive() noexcept;

// True when this thread holds the GIL. Unlike PyGILState_Check it is accurate after
// finalization began (it then answers yes only on the thread that finalizes).
bool holds_gil() noexcept;

// True when this thread may run Python code for a synchronous native interface without
// handing it to the guest pool: it holds the GIL, or it is a Python thread (or a guest-pool
// thread inside guest code) with no task steps of ours on its stack.
bool may_run_python_here() noexcept;

// True on a thread of the engine's own (a runtime worker, a guest-pool thread, any native
// thread that entered Python through WithGil), as opposed to a Python thread of the program.
bool on_engine_thread() noexcept;

// Gives this native thread its Python thread state now, if it has none, without the GIL: call
// it before a wait for the GIL that a fork does not wait for (runtime::ForkQuiet), since making
// one allocates and takes a lock of the interpreter's.
void prepare_thread_state();
// Holds the GIL for its lifetime (from any thread, nesting allowed). Native threads that
// enter Python are counted, so that shutdown can wait for them to leave.
class WithGil {
 public:
  WithGil();
  // As WithGil(), but leaves the references queued by other threads (defer_decref) for the
  // caller to let go of with apply_deferred_decrefs(): their finalizers are user code, which
  // the caller may want to run apart from the wait for the GIL.
  struct KeepDeferred {};
  explicit WithGil(KeepDeferred);
  ~WithGil();
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  PyGILState_STATE state_;
  bool counted_ = false;
  bool may_release_deferred_ = true;  // false on the thread that finalizes the interpreter
};

// Marks the scope in which a native thread runs guest code (a synchronous guest method),
// with the GIL held by the enclosing WithGil. The shutdown hook does not wait for threads
// in such a scope: user code may block for as long as it likes, and the frames around it
// are written so that the interpreter may end the thread there (see conv_helpers.cpp).
class GuestCodeSection {
 public:
  GuestCodeSection() noexcept;
  ~GuestCodeSection();
  GuestCodeSection(const GuestCodeSection&) = delete;
  GuestCodeSection& operator=(const GuestCodeSection&) = delete;

 private:
  bool counted_;
  bool previous_;
};

// Releases the GIL held by the current thread for its lifetime. Taking it back may end the
// thread (the interpreter finalized meanwhile): the destructor lets that forced unwind
// through. When the scope is left by a forced unwind that began inside it (a WithGil in it
// found the GIL gone), the GIL is not taken back: the unwind goes on without it. A C++
// exception that would take the GIL back from a finalizing interpreter parks the thread for
// good instead (a second unwind would abort the process).
class WithoutGil {
 public:
  WithoutGil() : save_(PyEval_SaveThread()), uncaught_(std::uncaught_exceptions()) {}
  ~WithoutGil() noexcept(false);
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // Takes the GIL back before the scope ends (release() gives it up again).
  void restore();
  void release() { save_ = PyEval_SaveThread(); }

 private:
  PyThreadState* save_;
  int uncaught_;
};

// Blocks the calling thread for good. For a thread that can neither go back into a
// finalizing interpreter nor unwind.
[[noreturn]] void park_thread_forever() noexcept;

// Registers, once per module, an atexit hook that stops native threads from entering Python
// and waits (briefly, without the GIL) for those inside to leave, so that finalization never
// meets a runtime thread in the middle of a Python call. Requires the GIL.
void install_shutdown_hook(PyObject* module);

// The child side of fork(): no thread of ours survives it, so none is inside Python.
void reset_after_fork() noexcept;

}  // namespace kelvo::py
