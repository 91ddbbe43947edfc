#pragma once
// Scoped GIL acquisition and release.
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// Holds the GIL for its lifetime (from any thread, nesting allowed).
class WithGil {
 public:
  WithGil() : state_(PyGILState_Ensure()) { apply_deferred_decrefs(); }
  ~WithGil() { PyGILState_Release(state_); }
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the GIL held by the current thread for its lifetime.
class WithoutGil {
 public:
  WithoutGil() : save_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(save_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* save_;
};

// False once the interpreter is finalizing: native threads must not touch Python then.
bool interpreter_alive() noexcept;

}  // namespace kelvo::py
