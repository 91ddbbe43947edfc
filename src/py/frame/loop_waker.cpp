#include "py/frame/loop_waker.hpp"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>


#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"
#include "py/frame/keys.hpp"
#include "runtime/held_work.hpp"

namespace kelvo::py {

struct LoopWaker::Impl : std::enable_shared_from_this<LoopWaker::Impl> {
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
  // The loop's awaitables in flight (InFlight::flight_slot_ is each one's place), under the GIL.
  std::vector<std::weak_ptr<LoopWaker::InFlight>> flights;
  // Starts of awaitables, run in order by one worker at a time (queue_start).
  std::mutex starts_m;
  std::deque<runtime::detail::MoveOnlyJob> starts;
  bool starting = false;  // a worker runs the starts, or one is asked to
  runtime::Runtime* starts_runtime = nullptr;  // where they run (under starts_m)

  // On a worker: runs the queued starts, in order, until there are none. The guest calls they
  // leave for this worker's base go into the lane together once the handler has returned: a
  // burst of awaitables costs one hand-over of work, not one per awaitable. A start that blocks
  // (its first steps wait for a synchronous guest) has reached its first wait: the starts behind
  // it go to another worker (hand_off_starts), and this one stops after it.
  void run_starts();
  void post_runner(runtime::Runtime& rt);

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
    if (fd < 0) return;  // the loop has closed
    std::uint64_t count;
    ssize_t n = ::read(fd, &count, sizeof count);
    (void)n;
  }

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  // Under `m`, which the loop's close also takes to close the fd: a write never lands on a closed
  // descriptor, or on another file's that took its number.
  void signal() {
    written.store(true, std::memory_order_seq_cst);
    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // the counter only saturates; a pending wake-up is all that matters
  }
};

namespace {
// The starts this worker runs now (run_starts), and whether it handed them on.
thread_local LoopWaker::Impl* tl_starting = nullptr;
thread_local bool tl_starts_handed = false;

// Before this worker blocks (runtime/held_work.hpp): the starts queued behind the one it runs go
// to another worker.
void hand_off_starts() {
  LoopWaker::Impl* impl = tl_starting;
  if (impl == nullptr || tl_starts_handed) return;
  tl_starts_handed = true;
  runtime::Runtime* rt;
  {
    std::lock_guard lock(impl->starts_m);
    rt = impl->starts_runtime;
  }
  impl->post_runner(*rt);
}

[[maybe_unused]] const bool starts_hand_off = (runtime::on_hand_off(&hand_off_starts), true);
}  // namespace

void LoopWaker::Impl::post_runner(runtime::Runtime& rt) {
  std::shared_ptr<Impl> me = shared_from_this();
  rt.post(runtime::detail::MoveOnlyJob([me] { me->run_starts(); }));
}

void LoopWaker::Impl::run_starts() {
  Impl* const previous = tl_starting;
  const bool previous_handed = tl_starts_handed;
  tl_starting = this;
  tl_starts_handed = false;
  struct Restore {
    Impl* previous;
    bool handed;
    ~Restore() {
      tl_starting = previous;
      tl_starts_handed = handed;
    }
  } restore{previous, previous_handed};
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
    if (tl_starts_handed) return;  // another worker runs the rest
  }
}

bool LoopWaker::push(std::unique_ptr<LoopWork> work) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->closed) return false;
    const bool was_idle = impl_->queued.empty();
    impl_->queued.push_back(std::move(work));
    impl_->pending.store(true, std::memory_order_seq_cst);
    if (!was_idle) return true;
    if (!impl_->waiting_promptly.load(std::memory_order_seq_cst)) {
      impl_->signal();
      return true;
    }
  }
  nudge();
  return true;
}

bool LoopWaker::has_queued() const noexcept { return impl_->pending.load(std::memory_order_acquire); }

std::size_t LoopWaker::in_flight() const noexcept { return impl_->flights.size(); }

void LoopWaker::enter_flight(const std::shared_ptr<InFlight>& awaitable) {
  awaitable->flight_slot_ = impl_->flights.size();
  impl_->flights.push_back(awaitable);
}

void LoopWaker::leave_flight(InFlight& awaitable) noexcept {
  auto& flights = impl_->flights;
  const std::size_t slot = awaitable.flight_slot_;
  if (slot >= flights.size()) return;  // the loop closed meanwhile
  if (slot + 1 != flights.size()) {
    flights[slot] = std::move(flights.back());
    if (auto moved = flights[slot].lock()) moved->flight_slot_ = slot;
  }
  flights.pop_back();
}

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
    impl_->starts_runtime = &rt;
    if (impl_->starting) return;
    impl_->starting = true;
  }
  impl_->post_runner(rt);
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
      // Nobody reads it any more; native work that outlives the loop keeps no descriptor.
      ::close(waker->fd);
      waker->fd = -1;
    }
    // Runs with the GIL: the capsule holding this reader is freed by the interpreter.
    for (auto& work : left) work->drop();
    std::vector<std::weak_ptr<LoopWaker::InFlight>> flights;
    flights.swap(waker->flights);
    for (auto& weak : flights) {
      if (auto awaitable = weak.lock()) awaitable->loop_closed();
    }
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

// The attribute of a loop that holds its waker. Each extension module that links the engine has
// a copy of it of its own (thread-local state, registries, runtimes): two copies sharing one
// waker would each run the other's starts on threads whose state the other cannot see. So the
// name carries this copy's mark, and each copy gives a loop a waker of its own.
const char copy_mark = 0;
const char* waker_attribute() {
  static const std::string name = [] {
    char mark[32];
    std::snprintf(mark, sizeof mark, "%p", static_cast<const void*>(&copy_mark));
    return std::string("_kelvo_agents_waker_") + mark;
  }();
  return name.c_str();
}

}  // namespace

std::shared_ptr<LoopWaker> LoopWaker::existing(PyObject* loop) {
  PyObject* attr = PyObject_GetAttr(loop, key_object(waker_attribute()));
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
  if (PyObject_SetAttr(loop, key_object(waker_attribute()), holder.get()) < 0) {
    PyErr_Clear();
    PyObject* rr = PyObject_CallMethod(loop, "remove_reader", "O", fd.get());
    Py_XDECREF(rr);
    PyErr_Clear();
    return nullptr;
  }
  return std::make_shared<LoopWaker>(std::move(impl));
}

}  // namespace kelvo::py
