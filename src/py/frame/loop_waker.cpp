#include "py/frame/loop_waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"

namespace kelvo::py {

namespace {
// How long the loop's reader goes on looking for the ends of awaitables still in flight.
constexpr std::chrono::microseconds kDrainLook{1000};
}  // namespace

struct LoopWaker::Impl {
  int fd = -1;
  std::mutex m;
  bool closed = false;  // the loop dropped its reader: it will never drain again
  std::vector<std::unique_ptr<LoopWork>> queued;
  std::atomic<bool> pending{false};  // !queued.empty(), read without the lock
  std::atomic<bool> looking{false};  // the loop's thread looks at `pending` itself (Looking)
  std::atomic<bool> signaled{false};  // the fd holds a wake-up the reader has not read yet
  int in_flight = 0;                    // awaitables of the loop in flight (the loop's thread only)
  // Starts of awaitables, run in order by one worker at a time (queue_start).
  std::mutex starts_m;
  std::deque<runtime::detail::MoveOnlyJob> starts;
  bool starting = false;  // a worker runs the starts

  // On a worker: runs the queued starts, in order, until there are none.
  void run_starts() {
    for (;;) {
      runtime::detail::MoveOnlyJob next;
      {
        std::lock_guard lock(starts_m);
        if (starts.empty()) {
          starting = false;
          return;
        }
        next = std::move(starts.front());
        starts.pop_front();
      }
      next();
    }
  }

  // Under no lock, on the loop's thread: the work queued so far.
  std::vector<std::unique_ptr<LoopWork>> take() {
    std::vector<std::unique_ptr<LoopWork>> batch;
    std::lock_guard lock(m);
    batch.swap(queued);
    pending.store(false, std::memory_order_relaxed);
    return batch;
  }
  void read_signal() {
    if (!signaled.exchange(false, std::memory_order_acq_rel)) return;
    std::uint64_t count;
    ssize_t n = ::read(fd, &count, sizeof count);
    (void)n;
  }

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  void signal() {
    signaled.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // the counter only saturates; a pending wake-up is all that matters
  }
};

bool LoopWaker::push(std::unique_ptr<LoopWork> work) {
  bool was_idle;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->closed) return false;
    was_idle = impl_->queued.empty();
    impl_->queued.push_back(std::move(work));
    impl_->pending.store(true, std::memory_order_seq_cst);
  }
  if (was_idle && !impl_->looking.load(std::memory_order_seq_cst)) impl_->signal();
  return true;
}

bool LoopWaker::has_queued() const noexcept { return impl_->pending.load(std::memory_order_acquire); }

void LoopWaker::queue_start(runtime::Runtime& rt, runtime::detail::MoveOnlyJob start) {
  {
    std::lock_guard lock(impl_->starts_m);
    impl_->starts.push_back(std::move(start));
    if (impl_->starting) return;
    impl_->starting = true;
  }
  runtime::detail::MoveOnlyJob run([impl = impl_] { impl->run_starts(); });
  if (!PyGILState_Check()) {
    rt.hand_over(std::move(run));
    return;
  }
  // A plain scope, not a std::optional: taking the GIL back may end the thread with a forced
  // unwind, which the optional's noexcept reset could not pass.
  WithoutGil nogil;
  rt.hand_over(std::move(run));
}

int LoopWaker::in_flight() const noexcept { return impl_->in_flight; }
void LoopWaker::enter_flight() noexcept { ++impl_->in_flight; }
void LoopWaker::leave_flight() noexcept { --impl_->in_flight; }

bool LoopWaker::run_queued() {
  impl_->read_signal();
  auto batch = impl_->take();
  for (auto& work : batch) work->run();
  return !batch.empty();
}

LoopWaker::Looking::Looking(LoopWaker& waker) noexcept : impl_(*waker.impl_) {
  impl_.looking.store(true, std::memory_order_seq_cst);
}

LoopWaker::Looking::~Looking() { impl_.looking.store(false, std::memory_order_seq_cst); }

namespace {

using bridge::bound_function;
using bridge::capsule_state;
using bridge::capsule_state_ptr;

// What the loop's reader holds. Its end means the loop dropped the reader (it closed): the
// waker then refuses new work and drops what was queued.
struct WakerReader {
  WakerReader() = default;
  WakerReader(const WakerReader&) = delete;
  WakerReader& operator=(const WakerReader&) = delete;
  std::shared_ptr<LoopWaker::Impl> waker;
  ~WakerReader() {
    if (!waker) return;
    std::vector<std::unique_ptr<LoopWork>> left;
    {
      std::lock_guard lock(waker->m);
      waker->closed = true;
      left.swap(waker->queued);
    }
    // Runs with the GIL: the capsule holding this reader is freed by the interpreter.
    for (auto& work : left) work->drop();
  }
};

// The loop's reader callback: runs what was queued, in order.
PyObject* drain(PyObject* cap, PyObject*) {
  return guard(
      [&]() -> PyObject* {
        LoopWaker waker(capsule_state<WakerReader>(cap).waker);
        waker.run_queued();
        // More awaitables of this loop in flight: their ends are likely near, and looking for
        // them a little costs less than a sleep in the selector and a wake-up for each.
        const auto until = std::chrono::steady_clock::now() + kDrainLook;
        while (waker.in_flight() > 0 && std::chrono::steady_clock::now() < until) {
          waker.look(kPromptWait, [&] { return waker.has_queued(); });
          // Also what came as the look ended, which signalled nothing.
          if (!waker.run_queued()) break;
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef drain_def = {"_kelvo_drain", &drain, METH_NOARGS, nullptr};

constexpr const char* kWakerAttr = "_kelvo_agents_waker";

}  // namespace

std::shared_ptr<LoopWaker> LoopWaker::existing(PyObject* loop) {
  PyObject* attr = PyObject_GetAttrString(loop, kWakerAttr);
  if (attr == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  std::shared_ptr<LoopWaker> w;
  if (PyCapsule_CheckExact(attr)) w = std::make_shared<LoopWaker>(capsule_state_ptr<Impl>(attr));
  Py_DECREF(attr);
  return w;
}

std::shared_ptr<LoopWaker> LoopWaker::for_loop(PyObject* loop) {
  if (auto w = existing(loop)) return w;
  auto impl = std::make_shared<Impl>();
  impl->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->fd < 0) return nullptr;
  auto reader = std::make_shared<WakerReader>();
  reader->waker = impl;
  Ref drain_fn = bound_function(&drain_def, std::move(reader));
  Ref holder = Ref::steal(PyCapsule_New(new std::shared_ptr<Impl>(impl), nullptr, [](PyObject* c) {
    delete static_cast<std::shared_ptr<Impl>*>(PyCapsule_GetPointer(c, nullptr));
  }));
  if (!holder) {
    PyErr_Clear();
    return nullptr;
  }
  Ref fd = Ref::steal(PyLong_FromLong(impl->fd));
  PyObject* r = fd ? PyObject_CallMethod(loop, "add_reader", "OO", fd.get(), drain_fn.get()) : nullptr;
  if (r == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(r);
  if (PyObject_SetAttrString(loop, kWakerAttr, holder.get()) < 0) {
    PyErr_Clear();
    PyObject* rr = PyObject_CallMethod(loop, "remove_reader", "O", fd.get());
    Py_XDECREF(rr);
    PyErr_Clear();
    return nullptr;
  }
  return std::make_shared<LoopWaker>(std::move(impl));
}

}  // namespace kelvo::py
