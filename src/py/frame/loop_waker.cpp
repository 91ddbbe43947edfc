#include "py/frame/loop_waker.hpp"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>


#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"
#include "py/frame/keys.hpp"

namespace kelvo::py {

struct LoopWaker::Impl {
  int fd = -1;
  std::mutex m;
  bool closed = false;  // the loop dropped its reader: it will never drain again
  std::vector<std::unique_ptr<LoopWork>> queued;
  std::atomic<bool> pending{false};  // !queued.empty(), read without the lock
  std::atomic<bool> waiting_promptly{false};  // the loop's thread waits in wait_promptly()
  std::atomic<std::uint32_t> pokes{0};  // bumped to wake a wait_promptly(): a futex word
  // Set before each write of the fd, cleared before each read: a prompt wait's run_queued
  // reads only when set, which saves a read that finds nothing when its work came by a nudge.
  std::atomic<bool> written{false};
  int in_flight = 0;                    // awaitables of the loop in flight (the loop's thread only)
  // Starts of awaitables, run in order by one worker at a time (queue_start).
  std::mutex starts_m;
  std::deque<runtime::detail::MoveOnlyJob> starts;
  bool starting = false;  // a worker runs the starts, or one is asked to

  // On a worker: runs the queued starts, in order, until there are none. The guest calls they
  // leave for this worker's base go into the lane together once the handler has returned: a
  // burst of awaitables costs one hand-over of work, not one per awaitable.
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
      next = runtime::detail::MoveOnlyJob();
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
  // Non-blocking: nothing to read is fine.
  void read_signal() {
    written.store(false, std::memory_order_seq_cst);
    std::uint64_t count;
    ssize_t n = ::read(fd, &count, sizeof count);
    (void)n;
  }

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  void signal() {
    written.store(true, std::memory_order_seq_cst);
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
  if (!was_idle) return true;
  if (impl_->waiting_promptly.load(std::memory_order_seq_cst)) {
    nudge();
  } else {
    impl_->signal();
  }
  return true;
}

bool LoopWaker::has_queued() const noexcept { return impl_->pending.load(std::memory_order_acquire); }

int LoopWaker::in_flight() const noexcept { return impl_->in_flight; }
void LoopWaker::enter_flight() noexcept { ++impl_->in_flight; }
void LoopWaker::leave_flight() noexcept { --impl_->in_flight; }

void LoopWaker::begin_prompt_wait() noexcept { impl_->waiting_promptly.store(true, std::memory_order_seq_cst); }
void LoopWaker::end_prompt_wait() noexcept { impl_->waiting_promptly.store(false, std::memory_order_seq_cst); }
std::uint32_t LoopWaker::pokes() const noexcept { return impl_->pokes.load(std::memory_order_seq_cst); }

void LoopWaker::nudge() noexcept {
  if (!impl_->waiting_promptly.load(std::memory_order_seq_cst)) return;
  impl_->pokes.fetch_add(1, std::memory_order_seq_cst);
  syscall(SYS_futex, &impl_->pokes, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool LoopWaker::wait_for_poke(std::uint32_t seen, std::chrono::steady_clock::time_point until) noexcept {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec timeout{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // The word is std::atomic<std::uint32_t>, which has the layout of its value on this platform.
  syscall(SYS_futex, &impl_->pokes, FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
  return true;
}

void LoopWaker::queue_start(runtime::Runtime& rt, runtime::detail::MoveOnlyJob start) {
  {
    std::lock_guard lock(impl_->starts_m);
    impl_->starts.push_back(std::move(start));
    if (impl_->starting) return;
    impl_->starting = true;
  }
  rt.post(runtime::detail::MoveOnlyJob([impl = impl_] { impl->run_starts(); }));
}

bool LoopWaker::run_queued(bool only_if_written) {
  // A prompt wait that finds the flag clear skips the read. A write that lands after the flag
  // was looked at set it first, so the fd it leaves readable is read by the loop's reader at its
  // next pass, which always reads: the fd is readable with nothing queued for one pass at most.
  if (!only_if_written || impl_->written.load(std::memory_order_seq_cst)) impl_->read_signal();
  auto batch = impl_->take();
  for (auto& work : batch) work->run();
  return !batch.empty();
}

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
        waker.run_queued(false);
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef drain_def = {"_kelvo_drain", &drain, METH_NOARGS, nullptr};

constexpr const char* kWakerAttr = "_kelvo_agents_waker";

}  // namespace

std::shared_ptr<LoopWaker> LoopWaker::existing(PyObject* loop) {
  PyObject* attr = PyObject_GetAttr(loop, key_object(kWakerAttr));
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
