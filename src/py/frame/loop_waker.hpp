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
#include <memory>

#include "py/frame/python.hpp"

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

  struct Impl;
  explicit LoopWaker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::py
