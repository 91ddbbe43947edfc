#pragma once
// First of two tasks: both run concurrently on the calling task's executor; the first to end
// decides the outcome and the other is cancelled and awaited before select returns, so nothing
// it references can dangle.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace kelvo::runtime {

// What a task of T yields as a value: std::monostate for void.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <class T>
Task<std::optional<ValueOf<T>>> boxed(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(t);
  }
}
}  // namespace detail

// Index 0 when `a` ended first, 1 when `b` did. An exception of the winner is rethrown; the
// loser's outcome (usually operation_aborted) is discarded.
template <class A, class B>
Task<std::variant<ValueOf<A>, ValueOf<B>>> select(Task<A> a, Task<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::boxed(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::boxed(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  using Out = std::variant<ValueOf<A>, ValueOf<B>>;
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return Out(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return Out(std::in_place_index<1>, std::move(*r1));
}

}  // namespace kelvo::runtime
