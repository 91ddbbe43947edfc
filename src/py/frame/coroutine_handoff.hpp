#pragma once
// Native → Python: a coroutine handed from native code to an event loop, run there as a
// task, and its outcome reported back on the loop's thread.
//
// The loop is the one the native task carries (kTaskLoop, with kTaskContext), else the loop
// running on this thread. Two transports: a loop that already has a waker (loop_waker.hpp)
// gets the start queued there, and its loop thread creates the task; any other loop gets it
// through asyncio.run_coroutine_threadsafe.
//
// Invariants:
// - OnDone is called at most once, on the loop's thread with the GIL; never for a hand-off
//   cancelled before its task was started.
// - A coroutine that is not run is closed, so that it never warns that it was not awaited.
// - No native mutex is held while Python code runs or while the GIL is taken.
#include <functional>
#include <memory>

#include "py/frame/python.hpp"

namespace kelvo::py {

class CoroutineHandoff {
 public:
  // Called once, with the GIL held, when the task ended: on the loop's thread exactly one of
  // `value` and `exception` is set (a cancelled task gives CancelledError); neither is set when
  // the task was destroyed unfinished (its loop closed without cancelling it), wherever the
  // collector freed it.
  using OnDone = std::function<void(PyObject* value, PyObject* exception)>;

  // Requires the GIL. Runs `coro` on the task's loop with a copy of the task's context, else
  // on the running loop of this thread with a copy of the current context. With neither,
  // or when the loop is closed, throws PyErrorSet with asyncio's RuntimeError; `coro` is
  // then closed.
  static std::shared_ptr<CoroutineHandoff> start(PyObject* coro, OnDone on_done);

  // Any thread, with or without the GIL: cancels the Python task, or drops the start when it
  // is still queued. Does nothing once the task has ended.
  void cancel();

  struct State;
  explicit CoroutineHandoff(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kelvo::py
