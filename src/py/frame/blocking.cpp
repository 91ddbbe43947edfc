#include "py/frame/blocking.hpp"

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"
#include "runtime/crossing_bounds.hpp"

namespace kelvo::py {

runtime::Runtime& bindings_runtime() { return runtime::Runtime::named("kelvo-agents-py"); }

runtime::TaskLocals blocking_call_locals() {
  Ref context = check(PyObject_CallNoArgs(bridge::asyncio_fns().copy_context.get()));
  return runtime::TaskLocals().with(kTaskContext, std::make_shared<GuestRef>(context));
}

void raise_block_failure(const runtime::JoinError& error) {
  if (error.code() == runtime::runtime_errc::blocking_on_runtime_thread) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  throw std::runtime_error(fmt::format("native task failed: {}", error.to_string()));
}

namespace detail {

namespace {
std::atomic<std::size_t> nested_blocking_calls{0};
}  // namespace

NestedBlockingCall::NestedBlockingCall() {
  if (!on_engine_thread()) return;
  if (nested_blocking_calls.fetch_add(1, std::memory_order_acq_rel) >= runtime::kGuestPoolThreadLimit) {
    nested_blocking_calls.fetch_sub(1, std::memory_order_acq_rel);
    raise(PyExc_RecursionError,
          fmt::format("maximum nesting of blocking calls from guest code exceeded: each waits on one of the "
                      "at most {} threads the engine runs for guest code",
                      runtime::kGuestPoolThreadLimit));
  }
  counted_ = true;
}

NestedBlockingCall::~NestedBlockingCall() {
  if (counted_) nested_blocking_calls.fetch_sub(1, std::memory_order_acq_rel);
}

void wait_for_task(const std::function<bool(std::chrono::milliseconds)>& ended, const std::function<void()>& abort) {
  // Only the main thread runs signal handlers; elsewhere the wait never needs to wake.
  using runtime::kSignalCheck;
  constexpr auto kLong = std::chrono::hours(1);
  const bool signals = _PyOS_IsMainThread() != 0;
  WithoutGil nogil;
  // A guest blocking here (a nested synchronous call) waits for a task that needs a worker.
  runtime::BlockingWait blocked(true);
  for (;;) {
    if (ended(signals ? kSignalCheck : std::chrono::milliseconds(kLong))) return;
    if (!signals) continue;
    nogil.restore();
    if (PyErr_CheckSignals() == 0) {
      nogil.release();
      continue;
    }
    // A handler raised: what was waited for is cancelled, and the call ends with that
    // exception once the task has unwound.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    nogil.release();
    abort();
    while (!ended(kLong)) {
    }
    nogil.restore();
    PyErr_Restore(type, value, traceback);
    throw PyErrorSet{};
  }
}

}  // namespace detail
}  // namespace kelvo::py
