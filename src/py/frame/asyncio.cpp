#include "py/frame/asyncio.hpp"

namespace kelvo::py {

const runtime::TaskLocal<GuestRef> kTaskLoop;
const runtime::TaskLocal<GuestRef> kTaskContext;
const runtime::TaskLocal<std::atomic<bool>> kTaskCancelled;

bool task_cancelled(const runtime::TaskLocals& locals) noexcept {
  auto flag = locals.get(kTaskCancelled);
  return flag && flag->load(std::memory_order_acquire);
}

// Its workers look for the next step for a moment after each one: the loop's thread hands
// every awaitable's work over to them, and a worker that is awake takes it in a microsecond
// where waking a sleeping one takes tens.
runtime::Runtime& bridge_runtime() {
  return runtime::Runtime::named("kelvo-asyncio", 0, std::chrono::microseconds(50));
}

}  // namespace kelvo::py
