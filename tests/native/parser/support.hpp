/*
 * Blocks a test on a task and turns a missing value into a test failure.
 */
#pragma once
#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::parser::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-prs", 2); }

template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    // ADD_FAILURE does not leave the function, and there is no T to return.
    throw std::runtime_error("task ended without a value");
  }
  return std::move(r.value());
}

}  // namespace kelvo::parser::testing
