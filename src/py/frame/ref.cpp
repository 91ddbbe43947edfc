#include "py/frame/ref.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <vector>

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"

namespace kelvo::py {
namespace {

std::mutex pending_mutex;
std::vector<PyObject*>* pending = nullptr;  // never freed: used until process exit
std::atomic<bool> has_pending{false};

}  // namespace

namespace {
std::atomic<bool> closing{false};
std::atomic<int> native_inside{0};
}  // namespace

bool interpreter_alive() noexcept {
  return !closing.load(std::memory_order_acquire) && Py_IsInitialized() && !_Py_IsFinalizing();
}

namespace {

// A native thread keeps the thread state it first entered Python with, so that later
// entries only take the GIL instead of building and tearing down a thread state each time.
struct KeptThreadState {
  PyThreadState* tstate = nullptr;
  ~KeptThreadState() {
    if (tstate == nullptr || !interpreter_alive()) return;  // finalization clears it
    PyEval_RestoreThread(tstate);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
};
thread_local KeptThreadState tl_kept;

void keep_thread_state() {
  if (tl_kept.tstate != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
  (void)PyGILState_Ensure();
  tl_kept.tstate = PyEval_SaveThread();
}

}  // namespace

WithGil::WithGil() {
  if (!PyGILState_Check()) {
    // Count first, then check: the shutdown hook sets the flag, then waits for the count.
    native_inside.fetch_add(1, std::memory_order_acq_rel);
    if (!interpreter_alive()) {
      native_inside.fetch_sub(1, std::memory_order_acq_rel);
      throw InterpreterClosing();
    }
    counted_ = true;
    keep_thread_state();
  }
  state_ = PyGILState_Ensure();
  apply_deferred_decrefs();
}

WithGil::~WithGil() {
  // Not held any more only when the interpreter ended this thread inside Python (it
  // finalized meanwhile) and the thread is unwinding: there is nothing left to release.
  if (PyGILState_Check()) PyGILState_Release(state_);
  if (counted_) native_inside.fetch_sub(1, std::memory_order_acq_rel);
}

GuestCodeSection::GuestCodeSection() noexcept : counted_(!closing.load(std::memory_order_acquire)) {
  if (counted_) native_inside.fetch_sub(1, std::memory_order_acq_rel);
}

GuestCodeSection::~GuestCodeSection() {
  if (counted_) native_inside.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

PyObject* shutdown_hook(PyObject*, PyObject*) {
  closing.store(true, std::memory_order_release);
  Py_BEGIN_ALLOW_THREADS
  // Native threads inside a Python call finish it while we wait without the GIL. One that
  // is stuck in user code for longer is left to the interpreter's own shutdown.
  for (int i = 0; i < 2000 && native_inside.load(std::memory_order_acquire) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef shutdown_def = {"_kelvo_shutdown", &shutdown_hook, METH_NOARGS, nullptr};

}  // namespace

void install_shutdown_hook(PyObject* module) {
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

void defer_decref(PyObject* p) noexcept {
  if (p == nullptr) return;
  if (interpreter_alive() && PyGILState_Check()) {
    Py_DECREF(p);
    return;
  }
  std::lock_guard lock(pending_mutex);
  if (pending == nullptr) pending = new std::vector<PyObject*>();
  pending->push_back(p);
  has_pending.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() noexcept {
  if (!has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex);
    if (pending != nullptr) batch.swap(*pending);
    has_pending.store(false, std::memory_order_release);
  }
  for (PyObject* p : batch) Py_DECREF(p);
}

struct GuestRef::Cell {
  PyObject* obj;
  std::atomic<long> count{1};
};

GuestRef::GuestRef(PyObject* p) {
  if (p == nullptr) return;
  Py_INCREF(p);
  cell_ = new Cell{p};
}

GuestRef::GuestRef(const GuestRef& o) noexcept : cell_(o.cell_) {
  if (cell_ != nullptr) cell_->count.fetch_add(1, std::memory_order_relaxed);
}

GuestRef::~GuestRef() {
  if (cell_ == nullptr) return;
  if (cell_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    defer_decref(cell_->obj);
    delete cell_;
  }
}

PyObject* GuestRef::get() const { return cell_ != nullptr ? cell_->obj : nullptr; }

}  // namespace kelvo::py
