#pragma once
// Owning references to Python objects.
#include <atomic>
#include <utility>

#include "py/frame/python.hpp"

namespace kelvo::py {

namespace detail {
// Set for good when the interpreter begins to shut down (the module's exit hook). From then
// on the interpreter may end a thread, which then unwinds through our frames without the
// GIL (gil.hpp): a Ref only lets go of its object when the thread holds the GIL.
inline std::atomic<bool> g_python_closing{false};
// Py_DECREF when this thread holds the GIL; otherwise the reference is left (the process is
// ending). Not noexcept: the object's finalizer is user code, which the interpreter may end.
void release_late(PyObject* p);
}  // namespace detail

// An owning (strong) reference. Must be created, copied and destroyed with the GIL held
// (a thread that the interpreter ends while it unwinds holds none: it lets go of nothing).
// Letting go may run a finalizer of user code, which the interpreter may end with a forced
// unwind (gil.hpp): the destructor and the assignment are deliberately not noexcept.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() noexcept(false) {
    if (p_ == nullptr) return;
    if (!detail::g_python_closing.load(std::memory_order_relaxed)) [[likely]] {
      Py_DECREF(p_);
    } else {
      detail::release_late(p_);
    }
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  PyObject* operator->() const { return p_; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Lets go of `p`: at once on a Python thread of the program's own that holds the GIL, else
// queued for the next entry into the module (a thread of ours that holds the GIL queues it
// too, since it may be inside a frame that cannot pass an unwind, such as a shared_ptr's
// release, and the finalizer it runs is user code). Safe on any thread.
void defer_decref(PyObject* p);
// Applies the decrefs deferred so far. Requires the GIL. Not noexcept: a released object's
// finalizer is user code, which the interpreter may end (see gil.hpp).
void apply_deferred_decrefs();
// The child side of fork().
void reset_deferred_decrefs_after_fork() noexcept;

// A strong reference that may be copied and dropped on any thread, with or without the
// GIL: native tasks keep guest objects alive across worker threads this way. Copies share
// one Python reference through a native reference count.
class GuestRef {
 public:
  GuestRef() = default;
  // Takes a new strong reference to `p`; requires the GIL.
  explicit GuestRef(PyObject* p);
  explicit GuestRef(const Ref& r) : GuestRef(r.get()) {}
  GuestRef(const GuestRef& o) noexcept;
  GuestRef(GuestRef&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  GuestRef& operator=(GuestRef o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  // Lets go through defer_decref: on a thread of the engine's own, the object is only queued,
  // so this destructor (often inside a shared_ptr's or a container's noexcept release) never
  // runs a finalizer there.
  ~GuestRef();

  // Borrowed pointer; only meaningful with the GIL held.
  PyObject* get() const;
  // A new owning reference; requires the GIL.
  Ref ref() const { return Ref::borrow(get()); }
  explicit operator bool() const { return cell_ != nullptr; }

 private:
  struct Cell;
  Cell* cell_ = nullptr;
};

}  // namespace kelvo::py
