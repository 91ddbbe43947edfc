#pragma once
// Reading a queue that tasks fill, through fork(): in the process that made the queue, the
// next item as it comes; in a child, only what the parent had left in it (ForkStamp::left_over),
// since none of the parent's tasks can add to it there.
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "runtime/error.hpp"
#include "runtime/fork.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

// The next item of `rx`, or nothing once it has ended. In a child of fork(), an item queued
// before the fork, else `refusal()` once, else nothing. Any other failure of the receive is
// thrown, as a cancelled wait is.
template <class T, class Refusal>
Task<std::optional<T>> next_unless_forked(ForkStamp& made, mpsc::Receiver<T>& rx, Refusal refusal) {
  if (made.forked_away()) co_return made.left_over(rx, refusal());
  auto got = co_await rx.recv();
  if (got) co_return std::optional<T>(std::move(*got));
  if (got.error() == runtime_errc::closed) co_return std::nullopt;
  throw boost::system::system_error(got.error());
}

}  // namespace kelvo::runtime
