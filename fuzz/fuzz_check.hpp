#pragma once
// A property a fuzz target checks: a violated one aborts, which the fuzzer records as a crash
// with the input that caused it.
#include <cstdlib>

inline void check(bool ok) {
  if (!ok) std::abort();
}
