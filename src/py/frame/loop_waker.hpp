#pragma once
// The loop waker: one per asyncio event loop, an eventfd the loop watches (add_reader) and a
// queue of work for the loop's own thread. Native threads hand work to a loop through it
// without the GIL: they queue it and signal the fd; the loop's thread runs it, with the GIL,
// while it runs anyway. Awaitables deliver their results this way, and coroutine hand-offs
// start and cancel their tasks.
//
// Invariants:
// - Work is run in the order it was queued, on the loop's thread, with the GIL.
// - A waker whose loop has closed (the loop dropped its reader) takes nothing more: push
//   answers false; what was queued is dropped (LoopWork::drop) with the GIL.
// - No native mutex here is held while Python code runs or while the GIL is taken.
// - Work queued while the loop's thread looks on (Looking) is run by that thread right after
//   it stops looking: the flag is cleared before the last look at the queue, and read after
//   queueing, both sequentially consistent, so one of the two sides always sees the other.
#include <chrono>
#include <memory>
#include <optional>

#include "py/frame/gil.hpp"
#include "py/frame/python.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spin.hpp"

namespace kelvo::py {

// Something to do on a loop's thread.
class LoopWork {
 public:
  virtual ~LoopWork() = default;
  // On the loop's thread, with the GIL.
  virtual void run() = 0;
  // With the GIL, when the loop closed before running it.
  virtual void drop() {}
};

class LoopWaker {
 public:
  // Requires the GIL and the loop's own thread (add_reader is not thread-safe). The waker of
  // `loop`, made and registered on first use; null when the loop cannot watch a file
  // descriptor or keep an attribute (the caller then uses call_soon_threadsafe).
  static std::shared_ptr<LoopWaker> for_loop(PyObject* loop);
  // Requires the GIL. The waker already registered on `loop`, or null.
  static std::shared_ptr<LoopWaker> existing(PyObject* loop);

  // Any thread, with or without the GIL. Queues `work` for the loop's thread; false when the
  // loop has closed (the work was not taken).
  bool push(std::unique_ptr<LoopWork> work);
  // Any thread. Whether work is queued that the loop has not taken yet.
  bool has_queued() const noexcept;
  // On the loop's thread, with the GIL: runs what is queued now, as the loop's reader would;
  // false when nothing was.
  bool run_queued();

  // Any thread. Runs `start` on a worker of `rt`, after every start queued before it for this
  // loop has run: the first steps of awaitables started on one loop run in the order they
  // were started, off the loop's thread. With the GIL or without: it is given up only while
  // a worker is engaged, which takes a lock of the runtime that a thread waiting for the GIL
  // may hold; a start queued behind others takes only the queue's own lock, which is never
  // held across anything.
  void queue_start(runtime::Runtime& rt, runtime::detail::MoveOnlyJob start);

  // On the loop's thread: how many awaitables of this loop are in flight (started, neither
  // settled nor cancelled yet), as they enter and leave.
  int in_flight() const noexcept;
  void enter_flight() noexcept;
  void leave_flight() noexcept;

  struct Impl;
  explicit LoopWaker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // While it lasts, the loop's thread looks at has_queued() itself (without the GIL, for a
  // bounded time) and runs what came with run_queued() once it ends: work queued meanwhile
  // does not signal the fd, which would cost two system calls and a needless turn of the loop.
  class Looking {
   public:
    explicit Looking(LoopWaker& waker) noexcept;
    ~Looking();
    Looking(const Looking&) = delete;
    Looking& operator=(const Looking&) = delete;

   private:
    Impl& impl_;
  };

  // On the loop's thread, with the GIL: gives the GIL up and looks on (Looking) until `done()`,
  // for `bound` at most, keeping the worker of `keep_awake` that looks for hand-overs awake
  // meanwhile (Runtime::LookingOn). What came meanwhile is left for run_queued().
  template <class Done>
  void look(std::chrono::microseconds bound, Done done, runtime::Runtime* keep_awake = nullptr) {
    WithoutGil nogil;
    Looking looking(*this);
    std::optional<runtime::Runtime::LookingOn> awake;
    if (keep_awake != nullptr) awake.emplace(*keep_awake);
    runtime::spin_for(bound, done);
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::py
