#pragma once
// Running embed tasks to completion in tests, and bit-level float comparison.
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::embed::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-emb", 2); }

template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) throw std::runtime_error("task ended without a value: " + r.error().to_string());
  return std::move(r.value());
}

// Equal bit patterns: tells -0.0 from 0.0 and compares NaNs by payload.
inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

inline std::vector<float> from_bits(std::initializer_list<std::uint32_t> words) {
  std::vector<float> out;
  for (std::uint32_t w : words) out.push_back(std::bit_cast<float>(w));
  return out;
}

}  // namespace kelvo::embed::testing
