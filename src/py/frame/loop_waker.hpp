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
//   answers false; what was queued is dropped (LoopWork::drop) with the GIL, the awaitables in
//   flight are told (InFlight::loop_closed), and the eventfd is closed.
// - No native mutex here is held while Python code runs or while the GIL is taken.
// - Whoever queues work into an empty queue writes the eventfd after queueing, unless the
//   loop's thread is waiting in wait_promptly(): it is woken directly then and takes the queue
//   itself once it stops. The flag is set before the waiter's check of the queue and read after
//   queueing, both sequentially consistent, so one side always sees the other. The loop's
//   reader reads the fd (it never blocks) before it takes the queue: work queued after the take
//   always leaves the fd readable, and a readable fd is always read by the reader's next call,
//   so the fd is never left readable with nothing queued for more than one pass of the
//   selector (which would otherwise turn every pass into a call of the reader).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "py/frame/gil.hpp"
#include "py/frame/python.hpp"
#include "runtime/runtime.hpp"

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
  // false when nothing was. The loop's reader reads the fd every time; a prompt wait passes
  // `only_if_written`, and reads only when the fd was written since its last read.
  bool run_queued(bool only_if_written);

  // Any thread. Runs `start` on a worker of `rt`, after every start queued before it for this
  // loop has run up to its first wait: the first steps of awaitables started on one loop run
  // in the order they were started, off the loop's thread. The guest calls they leave that
  // worker run at its base once they have all run, in the lane, in the order they were made.
  void queue_start(runtime::Runtime& rt, runtime::detail::MoveOnlyJob start);

  struct Impl;
  explicit LoopWaker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // On the loop's thread, with the GIL: gives the GIL up and waits (asleep, not spinning) until
  // work is queued or `done()`, for `bound` at most: work queued meanwhile wakes this thread
  // directly instead of through the eventfd, the selector and a turn of the loop, and is left
  // for run_queued(). `done()` is asked again whenever someone calls nudge().
  template <class Done>
  void wait_promptly(std::chrono::microseconds bound, Done done) {
    WithoutGil nogil;
    const auto until = std::chrono::steady_clock::now() + bound;
    begin_prompt_wait();
    for (;;) {
      const std::uint32_t seen = pokes();
      if (has_queued() || done()) break;
      if (!wait_for_poke(seen, until)) break;
    }
    end_prompt_wait();
  }
  // Any thread: has a wait_promptly() under way ask its `done()` again.
  void nudge() noexcept;

  // An awaitable of this loop in flight: started, neither settled nor cancelled yet.
  class InFlight {
   public:
    virtual ~InFlight() = default;
    // With the GIL, once the loop has closed: nobody can await it any more; it lets go of what
    // it holds of the loop's objects now, and stops its work.
    virtual void loop_closed() = 0;

   private:
    friend class LoopWaker;
    std::size_t flight_slot_ = 0;
  };
  // With the GIL: how many awaitables of this loop are in flight, as they enter and leave. A
  // loop that closes tells those still in flight (InFlight::loop_closed).
  std::size_t in_flight() const noexcept;
  void enter_flight(const std::shared_ptr<InFlight>& awaitable);
  void leave_flight(InFlight& awaitable) noexcept;

 private:
  void begin_prompt_wait() noexcept;
  void end_prompt_wait() noexcept;
  std::uint32_t pokes() const noexcept;
  // Sleeps until the poke count moves from `seen` or `until` passes; false once it has passed.
  bool wait_for_poke(std::uint32_t seen, std::chrono::steady_clock::time_point until) noexcept;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::py
