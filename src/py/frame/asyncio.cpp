#include "py/frame/asyncio.hpp"

#include "py/frame/asyncio_support.hpp"

namespace kelvo::py {

const runtime::TaskLocal<GuestRef> kTaskLoop;
const runtime::TaskLocal<GuestRef> kTaskContext;
const runtime::TaskLocal<std::atomic<bool>> kTaskCancelled;

bool task_cancelled(const runtime::TaskLocals& locals) noexcept {
  auto flag = locals.get(kTaskCancelled);
  return flag && flag->load(std::memory_order_acquire);
}

std::shared_ptr<GuestRef> loop_local(PyObject* loop) { return std::make_shared<GuestRef>(bridge::weakly(loop)); }

// The loop's thread hands it work again right after each answer: its workers spin for a moment
// before they sleep (while a processor is idle), so that the next awaitable's start needs no
// wake-up.
runtime::Runtime& bridge_runtime() { return runtime::Runtime::named("kelvo-asyncio", 0, runtime::Runtime::Idle::SpinFirst); }

}  // namespace kelvo::py
