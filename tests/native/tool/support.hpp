/*
 * Blocks the calling test on a task driven by a named runtime and returns the task's value, or
 * records a failure and throws when there is none.
 */
#pragma once
#include <memory>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::tool::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-tool", 2); }

template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("task ended without a value");
  }
  return std::move(r.value());
}

}  // namespace kelvo::tool::testing
