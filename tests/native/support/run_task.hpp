#pragma once
// Runs a task to completion from a test body on a small shared runtime; a task that ends
// without a value fails the test.
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::testing {

inline runtime::Runtime& test_pool() { return runtime::Runtime::named("kelvo-test", 2); }

template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(test_pool(), std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("task ended without a value");
  }
  if constexpr (!std::is_void_v<T>) return std::move(r.value());
}

}  // namespace kelvo::testing
