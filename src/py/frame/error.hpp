#pragma once
// Python errors inside the binding layer.
//
// Binding code signals "a Python exception is pending" by throwing PyErrorSet; the
// trampolines that CPython calls (methods, slots, module entry) catch it and return the
// failure value. Any other C++ exception reaching a trampoline is an internal fault and is
// raised as PanicException, which derives from BaseException so `except Exception` does not
// swallow it. Nothing ever unwinds into the interpreter.
#include <exception>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/forced_unwind.hpp"
#include "py/frame/python.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// Thrown after a Python exception has been set.
struct PyErrorSet {};

// Raises `type(message)` as the pending exception and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws PyErrorSet if a Python exception is pending, else an internal fault.
[[noreturn]] void rethrow_pending();
// Returns `p` as an owned reference, or throws PyErrorSet when `p` is null.
Ref check(PyObject* p);
// The module `name` as sys.modules holds it, imported when it is not there yet: the lookup
// every crossing may make, without the import machinery's cost.
Ref import_module(const char* name);
// Throws PyErrorSet when `status` is negative (the C-API error convention).
inline void check_status(int status) {
  if (status < 0) rethrow_pending();
}

// The internal-failure exception type (BaseException subclass), created once.
PyObject* panic_exception_type();
// Sets PanicException(message) as the pending exception.
void set_panic(std::string_view message) noexcept;

// Converts the in-flight C++ exception into a pending Python exception. For use inside a
// catch(...) block only, after a forced unwind was rethrown (core/forced_unwind.hpp).
void translate_current_exception() noexcept;

// Runs `fn` and maps anything it throws onto a pending Python exception; returns `fail`
// in that case. The one exception is the interpreter ending the thread (a forced unwind,
// see gil.hpp), which goes on through: hence no noexcept here nor on the trampolines.
template <class Fn, class R = decltype(std::declval<Fn>()())>
R guard(Fn&& fn, R fail) {
  try {
    apply_deferred_decrefs();
    return fn();
  } catch (...) {
    if (caught_forced_unwind()) throw;
    translate_current_exception();
    return fail;
  }
}

// Text of a Python exception value as "{qualified type name}: {str(exc)}", with
// ": <exception str() failed>" when str() raises.
std::string describe_exception(PyObject* exc);
// Takes the pending exception (clearing it) and describes it as above.
std::string take_pending_description();

// The Python exception behind a native error. Droppable on any thread.
class PyErrorOrigin final : public ErrorOrigin {
 public:
  explicit PyErrorOrigin(GuestRef exception, bool interrupt = false)
      : exception_(std::move(exception)), interrupt_(interrupt) {}
  const GuestRef& exception() const noexcept { return exception_; }
  bool interrupts() const noexcept override { return interrupt_; }

 private:
  GuestRef exception_;
  bool interrupt_;
};

// Requires the GIL. An origin holding `exc` (null for null).
ErrorOriginPtr origin_of(PyObject* exc);
// Requires the GIL. As origin_of, for what a guest coroutine raised on its event loop: a
// KeyboardInterrupt or SystemExit makes an origin that interrupts (ErrorOrigin::interrupts),
// which asyncio has raised out of that loop already.
ErrorOriginPtr coroutine_origin_of(PyObject* exc);
// Requires the GIL. Whether `exc` is a KeyboardInterrupt or a SystemExit.
bool is_interrupt(PyObject* exc) noexcept;
// Requires the GIL. The Python exception held by `origin`, or null when it holds none.
PyObject* origin_exception(const ErrorOriginPtr& origin) noexcept;

// A Python failure taken out of the interpreter: its text form and the exception itself.
struct TakenError {
  std::string text;
  ErrorOriginPtr origin;
};
// Requires the GIL. Takes the pending exception (clearing it), with its traceback attached.
TakenError take_pending_error();
// Requires the GIL. The text form and origin of the exception object `exc`.
TakenError error_of(PyObject* exc);

// Requires the GIL. Raises `type(message)`, chained to the Python exception held by `origin`
// as its `__cause__` when there is one, and throws PyErrorSet.
[[noreturn]] void raise_with_origin(PyObject* type, std::string_view message, const ErrorOriginPtr& origin);

}  // namespace kelvo::py
