/*
 * Picks a scoring kernel by asking the CPU what it supports, widest instruction set first, and
 * keeps the answer in a function-local static from which both the function pointer and the name
 * are read.
 */
#include <cstring>

#include "embed/detail/score_kernel.hpp"

namespace kelvo::embed::detail {
namespace {

struct Choice {
  ScoreBlocksFn fn;
  const char* name;
};

Choice choose() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {&score_blocks_avx512, "avx512"};
  if (__builtin_cpu_supports("avx2")) return {&score_blocks_avx2, "avx2"};
  return {&score_blocks_generic, "generic"};
}

const Choice& chosen() noexcept {
  static const Choice c = choose();
  return c;
}

}  // namespace

ScoreBlocksFn best_score_kernel() noexcept { return chosen().fn; }
const char* best_score_kernel_name() noexcept { return chosen().name; }

bool cpu_supports_kernel(const char* name) noexcept {
  __builtin_cpu_init();
  if (std::strcmp(name, "avx512") == 0) return __builtin_cpu_supports("avx512f");
  if (std::strcmp(name, "avx2") == 0) return __builtin_cpu_supports("avx2");
  // A name outside the three answers false.
  return std::strcmp(name, "generic") == 0;
}

}  // namespace kelvo::embed::detail
