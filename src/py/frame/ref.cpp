#include "py/frame/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "py/frame/gil.hpp"

namespace kelvo::py {
namespace {

// Both never freed: used until process exit. The mutex is replaced in a forked child, where
// a thread that no longer exists may have held it.
std::mutex* pending_mutex = new std::mutex;
std::vector<PyObject*>* pending = nullptr;
std::atomic<bool> has_pending{false};

}  // namespace

void detail::release_late(PyObject* p) {
  if (holds_gil()) Py_DECREF(p);
}

void defer_decref(PyObject* p) {
  if (p == nullptr) return;
  if (interpreter_alive() && PyGILState_Check() && !on_engine_thread()) {
    Py_DECREF(p);
    return;
  }
  std::lock_guard lock(*pending_mutex);
  if (pending == nullptr) pending = new std::vector<PyObject*>();
  pending->push_back(p);
  has_pending.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() {
  if (!has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(*pending_mutex);
    if (pending != nullptr) batch.swap(*pending);
    has_pending.store(false, std::memory_order_release);
  }
  // Released objects may run finalizers of user code: no noexcept here, see gil.hpp.
  for (PyObject* p : batch) Py_DECREF(p);
}

void reset_deferred_decrefs_after_fork() noexcept {
  pending_mutex = new std::mutex;  // the old one may be held by a thread that is gone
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
