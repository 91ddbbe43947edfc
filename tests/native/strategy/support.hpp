#pragma once
// Shared helper of the strategy tests.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/task.hpp"

namespace kelvo::strategy::testing {

// Runs a task to completion on a private io_context.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace kelvo::strategy::testing
