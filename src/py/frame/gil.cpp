#include "py/frame/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "py/frame/error.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"
#include "runtime/fork_quiet.hpp"
#include "runtime/locals_executor.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::py {
namespace {

std::atomic<bool>& closing = detail::g_python_closing;
std::atomic<int> native_inside{0};

// While a guest-pool thread runs guest code (GuestCodeSection).
thread_local bool tl_in_guest_code = false;
// Set when a WithGil scope ends without the GIL: the interpreter is ending this thread and
// the forced unwind is on its way out through our frames.
thread_local bool tl_thread_ending = false;

// Python can be entered at all (whatever our exit hook says).
bool python_usable() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// A native thread keeps the thread state it first entered Python with, so that later
// entries only take the GIL instead of building and tearing down a thread state each time.
struct KeptThreadState {
  PyThreadState* tstate = nullptr;
  ~KeptThreadState() {
    // Finalization clears it.
    if (tstate == nullptr || !interpreter_alive()) return;
    PyEval_RestoreThread(tstate);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
};
thread_local KeptThreadState tl_kept;

// Made without the GIL (it takes the interpreter's lock of thread states for a moment), so
// that only the wait for the GIL itself is a quiet section for a fork.
void keep_thread_state() {
  if (tl_kept.tstate != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
  tl_kept.tstate = PyThreadState_New(PyInterpreterState_Main());
}

// An engine thread ending normally gives up its thread state while a fork still waits for it:
// deleting one takes the interpreter's lock of thread states and frees memory after letting go
// of the GIL, and a fork caught in between would leave the child that lock or the allocator's.
void let_go_of_thread_state() {
  if (tl_kept.tstate == nullptr || !interpreter_alive()) return;
  PyThreadState* tstate = std::exchange(tl_kept.tstate, nullptr);
  {
    runtime::ForkQuiet waiting;
    PyEval_RestoreThread(tstate);
  }
  PyGILState_Release(PyGILState_UNLOCKED);
}

}  // namespace

void prepare_thread_state() {
  if (tl_kept.tstate == nullptr && interpreter_alive()) keep_thread_state();
}

bool interpreter_alive() noexcept {
  return !closing.load(std::memory_order_acquire) && python_usable();
}

bool holds_gil() noexcept {
  if (python_usable()) return PyGILState_Check() == 1;
  // Finalizing: only the thread that finalizes holds the GIL, and PyGILState_Check answers
  // yes everywhere. Compare this thread's own state with the one holding the GIL instead.
  if (!Py_IsInitialized()) return false;
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

bool may_run_python_here() noexcept {
  if (!interpreter_alive()) return false;
  if (PyGILState_Check()) return true;
  // Task steps of ours on this stack (a runtime worker, a thread that drives a runtime or
  // runs a task's steps inline): their frames catch everything, so no Python below them.
  if (runtime::Runtime::current() != nullptr || runtime::in_inline_task_steps()) return false;
  if (tl_in_guest_code) return true;
  // A Python thread of the program's own (not one we gave a thread state to).
  return tl_kept.tstate == nullptr && PyGILState_GetThisThreadState() != nullptr;
}

bool on_engine_thread() noexcept {
  return tl_kept.tstate != nullptr || runtime::Runtime::current() != nullptr;
}

WithGil::WithGil() : WithGil(KeepDeferred{}) {
  if (may_release_deferred_) apply_deferred_decrefs();
}

WithGil::WithGil(KeepDeferred) {
  if (python_usable()) {
    // Accurate while the interpreter is not finalizing: a nested entry needs no checks.
    if (PyGILState_Check()) {
      state_ = PyGILState_Ensure();
      return;
    }
  } else if (!holds_gil()) {
    throw InterpreterClosing();
  } else {
    state_ = PyGILState_Ensure();  // the finalizing thread itself: nothing to wait for
    may_release_deferred_ = false;
    return;
  }
  // Count first, then check: the shutdown hook sets the flag, then waits for the count.
  native_inside.fetch_add(1, std::memory_order_acq_rel);
  if (!interpreter_alive()) {
    native_inside.fetch_sub(1, std::memory_order_acq_rel);
    throw InterpreterClosing();
  }
  counted_ = true;
  try {
    keep_thread_state();
    runtime::ForkQuiet waiting;  // the GIL may be the forking thread's, held through fork()
    state_ = PyGILState_Ensure();
  } catch (...) {  // the interpreter ending this thread, above all
    native_inside.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

WithGil::~WithGil() {
  // Not held any more when the interpreter ended this thread inside Python (it finalized
  // meanwhile) and the thread is unwinding: there is nothing left to release, and the
  // WithoutGil scopes around must not take the GIL back either.
  if (holds_gil()) {
    PyGILState_Release(state_);
  } else {
    tl_thread_ending = true;
  }
  if (counted_) native_inside.fetch_sub(1, std::memory_order_acq_rel);
}

GuestCodeSection::GuestCodeSection() noexcept
    : counted_(!closing.load(std::memory_order_acquire)), previous_(tl_in_guest_code) {
  if (counted_) native_inside.fetch_sub(1, std::memory_order_acq_rel);
  tl_in_guest_code = true;
}

GuestCodeSection::~GuestCodeSection() {
  tl_in_guest_code = previous_;
  if (counted_) native_inside.fetch_add(1, std::memory_order_acq_rel);
}

WithoutGil::~WithoutGil() noexcept(false) {
  if (save_ == nullptr || tl_thread_ending) return;
  restore();
}

void WithoutGil::restore() {
  PyThreadState* save = std::exchange(save_, nullptr);
  if (std::uncaught_exceptions() > uncaught_ && !python_usable()) {
    // Unwinding already, and taking the GIL now would end the thread with a second unwind.
    park_thread_forever();
  }
  PyEval_RestoreThread(save);
}

void park_thread_forever() noexcept {
  for (;;) ::pause();
}

namespace {

PyObject* shutdown_hook(PyObject*, PyObject*) {
  closing.store(true, std::memory_order_release);
  Py_BEGIN_ALLOW_THREADS
  // Native threads inside a Python call finish it while we wait without the GIL. One that
  // is stuck in user code for longer is left to the interpreter's own shutdown.
  const int rounds = static_cast<int>(runtime::kShutdownWait / std::chrono::milliseconds(1));
  for (int i = 0; i < rounds && native_inside.load(std::memory_order_acquire) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef shutdown_def = {"_kelvo_shutdown", &shutdown_hook, METH_NOARGS, nullptr};

}  // namespace

void install_shutdown_hook(PyObject* module) {
  static const bool forks_handled = [] {
    runtime::on_fork_child(&reset_after_fork);
    runtime::on_engine_thread_end(&let_go_of_thread_state);
    return true;
  }();
  (void)forks_handled;
  PyObject* fn = PyCFunction_New(&shutdown_def, nullptr);
  if (fn == nullptr) throw PyErrorSet{};
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) {
    Py_DECREF(fn);
    throw PyErrorSet{};
  }
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  Py_DECREF(atexit);
  Py_DECREF(fn);
  if (r == nullptr) throw PyErrorSet{};
  Py_DECREF(r);
  (void)module;
}

void reset_after_fork() noexcept {
  native_inside.store(0, std::memory_order_release);
  reset_deferred_decrefs_after_fork();
}

}  // namespace kelvo::py
