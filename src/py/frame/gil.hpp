#pragma once
// Scoped GIL acquisition and release.
#include <stdexcept>

#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// Thrown by WithGil on a native thread once the interpreter has begun shutting down: the
// native work that wanted Python ends there instead of racing interpreter finalization.
struct InterpreterClosing : std::runtime_error {
  InterpreterClosing() : std::runtime_error("the Python interpreter is shutting down") {}
};

// Holds the GIL for its lifetime (from any thread, nesting allowed). Native threads that
// enter Python are counted, so that shutdown can wait for them to leave.
class WithGil {
 public:
  WithGil();
  ~WithGil();
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  PyGILState_STATE state_;
  bool counted_ = false;
};

// Marks the scope in which a native thread runs guest code (a synchronous guest method),
// with the GIL held by the enclosing WithGil. The shutdown hook does not wait for threads
// in such a scope: user code may block for as long as it likes, and the frames around it
// are written so that the interpreter may end the thread there (see conv_helpers.cpp).
class GuestCodeSection {
 public:
  GuestCodeSection() noexcept;
  ~GuestCodeSection();
  GuestCodeSection(const GuestCodeSection&) = delete;
  GuestCodeSection& operator=(const GuestCodeSection&) = delete;

 private:
  bool counted_;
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

// False once the interpreter is shutting down: native threads must not touch Python then.
bool interpreter_alive() noexcept;

// Registers, once per module, an atexit hook that stops native threads from entering Python
// and waits (briefly, without the GIL) for those inside to leave, so that finalization never
// meets a runtime thread in the middle of a Python call. Requires the GIL.
void install_shutdown_hook(PyObject* module);

}  // namespace kelvo::py
