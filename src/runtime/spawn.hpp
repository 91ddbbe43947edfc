#pragma once
// Starting tasks. Every task runs on its own strand over the given executor (so its steps never
// overlap and it can be cancelled safely from any thread) and carries task-local values: the
// ones given, else those of the executor it is spawned from, else those of the calling thread.
// A spawned task never begins on the spawning thread before spawn returns (spawn_here does,
// on request): its first step is posted, so a task may start several children and then await
// them, and they overlap even when a child blocks its thread.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/join_handle.hpp"
#include "runtime/locals_executor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::runtime {

using TaskExecutor = boost::asio::strand<LocalsExecutor>;

namespace detail {
// The executor beneath any kit wrapping (a task's strand, its locals).
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);
// The locals an executor carries, or the calling thread's when it carries none.
TaskLocals locals_of(const boost::asio::any_io_executor& ex);
}  // namespace detail

namespace detail {
// The task's id, when `ex` is a task's executor (or its locals executor); 0 otherwise.
std::uint64_t task_of(const boost::asio::any_io_executor& ex) noexcept;

template <class T>
JoinHandle<T> start_task(const boost::asio::any_io_executor& ex, TaskLocals locals, Task<T> task, bool here) {
  const std::uint64_t id = next_task_id();
  TaskExecutor strand(LocalsExecutor(base_executor(ex), std::move(locals), id));
  auto st = std::make_shared<JoinState<T>>(id, boost::asio::any_io_executor(strand));
  // The completion handler owns the state until the coroutine machinery is done with the
  // cancellation signal inside it, which is after the task's body has finished.
  auto launch = [strand, st, task = std::move(task)]() mutable {
    boost::asio::co_spawn(strand, run_task<T>(st, std::move(task)),
                          boost::asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  };
  if (here) {
    InlineTaskScope inline_here(id);
    launch();
  } else {
    // Posted, never dispatched: spawned from a worker, co_spawn would run the body's first
    // steps on the spawning thread before returning, so a task that starts several children
    // and then awaits them would run a child that blocks before the next one even exists.
    // A posted start goes to an idle worker when there is one, else after the spawner's step.
    boost::asio::post(strand, std::move(launch));
  }
  return make_join_handle(std::move(st));
}
}  // namespace detail

template <class T>
JoinHandle<T> spawn_with_locals(const boost::asio::any_io_executor& ex, TaskLocals locals, Task<T> task) {
  return detail::start_task(ex, std::move(locals), std::move(task), false);
}

// As spawn_with_locals, but the task's first steps run on the calling thread, up to its first
// wait for something that is not ready (or its end), before this returns. The caller must be
// able to afford that: it must not hold a lock the task may take.
template <class T>
JoinHandle<T> spawn_here_with_locals(const boost::asio::any_io_executor& ex, TaskLocals locals, Task<T> task) {
  return detail::start_task(ex, std::move(locals), std::move(task), true);
}

// The id of the task whose executor is `ex` (0 when it is none): what InlineTaskScope names.
inline std::uint64_t task_id_of(const boost::asio::any_io_executor& ex) noexcept { return detail::task_of(ex); }

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, Task<T> task) {
  return spawn_with_locals(ex, detail::locals_of(ex), std::move(task));
}

template <class T>
JoinHandle<T> spawn(Runtime& rt, Task<T> task) {
  return spawn(rt.executor(), std::move(task));
}

template <class T>
JoinHandle<T> spawn_with_locals(Runtime& rt, TaskLocals locals, Task<T> task) {
  return spawn_with_locals(rt.executor(), std::move(locals), std::move(task));
}

template <class T>
JoinHandle<T> spawn_here_with_locals(Runtime& rt, TaskLocals locals, Task<T> task) {
  return spawn_here_with_locals(rt.executor(), std::move(locals), std::move(task));
}

}  // namespace kelvo::runtime
