#pragma once
// Continuations kept on the thread that made them. A worker of a runtime that looks for
// hand-overs between two of its event loop's handlers (Runtime's idle spin) would leave a
// continuation deferred to the loop's shared queue unseen while it looks, for another worker
// to find once something wakes one: the woken waiter would run a wake-up later, on another
// thread. On such a worker a deferred continuation is kept in the worker's own list instead
// and run on this thread right after the current handler, as the loop itself would run it.
// Elsewhere (any other thread, or a runtime without an idle spin) it is deferred as usual.
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>

#include "runtime/detail/move_only_job.hpp"

namespace kelvo::runtime::detail {

// Set on a looking worker while it runs a handler of its loop (and cleared while it runs what
// it kept, which then defers into the loop's private queue); null elsewhere.
inline thread_local std::vector<MoveOnlyJob>* tl_followups = nullptr;

template <class Executor, class F>
void defer_here(const Executor& ex, F&& f) {
  if (tl_followups != nullptr) {
    tl_followups->emplace_back([ex, f = std::forward<F>(f)]() mutable { boost::asio::defer(ex, std::move(f)); });
    return;
  }
  boost::asio::defer(ex, std::forward<F>(f));
}

}  // namespace kelvo::runtime::detail
