#pragma once
// A thread that is ended while it runs (pthread_exit, or an interpreter ending a thread that
// asks for its lock at exit) unwinds with a "forced unwind": not a C++ exception, and one
// that must never be swallowed (a catch block that ends without rethrowing it aborts the
// process). Every `catch (...)` on a path where that can happen starts with
//
//   } catch (...) {
//     if (caught_forced_unwind()) throw;
//
// (rather than `catch (abi::__forced_unwind&)`, whose reference binding sanitizers flag).
#include <exception>

namespace kelvo {

// Inside a catch block: true when what was caught is not a C++ exception (a forced unwind).
inline bool caught_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace kelvo
