#pragma once
// An executor that carries a task's local values and installs them on the running thread
// around every function it executes. A task's coroutine resumes through its executor after
// every wait (timer, channel, socket), so the values are visible at any depth of the task on
// whichever worker thread it resumes; tasks spawned from `co_await this_coro::executor` find
// them on the executor and inherit them.
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "runtime/task_locals.hpp"

namespace kelvo::runtime {

class LocalsExecutor {
 public:
  using inner_executor_type = boost::asio::any_io_executor;

  LocalsExecutor() = default;
  LocalsExecutor(inner_executor_type inner, TaskLocals locals)
      : inner_(std::move(inner)), locals_(std::move(locals)) {}

  const inner_executor_type& get_inner_executor() const noexcept { return inner_; }
  const TaskLocals& locals() const noexcept { return locals_; }

  template <class Property>
  auto query(const Property& p) const
      -> std::enable_if_t<boost::asio::can_query<const inner_executor_type&, Property>::value,
                          typename boost::asio::query_result<const inner_executor_type&,
                                                             Property>::type> {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<boost::asio::can_require<const inner_executor_type&, Property>::value,
                          LocalsExecutor> {
    return LocalsExecutor(boost::asio::require(inner_, p), locals_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<boost::asio::can_prefer<const inner_executor_type&, Property>::value,
                          LocalsExecutor> {
    return LocalsExecutor(boost::asio::prefer(inner_, p), locals_);
  }

  boost::asio::execution_context& context() const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context_as<boost::asio::execution_context&>);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([locals = locals_, f = std::forward<Function>(f)]() mutable {
      LocalsScope scope(std::move(locals));
      std::move(f)();
    });
  }

  friend bool operator==(const LocalsExecutor& a, const LocalsExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.locals_ == b.locals_;
  }
  friend bool operator!=(const LocalsExecutor& a, const LocalsExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  inner_executor_type inner_;
  TaskLocals locals_;
};

}  // namespace kelvo::runtime
