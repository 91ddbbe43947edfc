#include "py/frame/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "py/frame/gil.hpp"

namespace kelvo::py {
namespace {

std::mutex pending_mutex;
std::vector<PyObject*>* pending = nullptr;  // never freed: used until process exit
std::atomic<bool> has_pending{false};

}  // namespace

bool interpreter_alive() noexcept {
  return Py_IsInitialized() && !_Py_IsFinalizing();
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
