#include "py/frame/asyncio.hpp"

namespace kelvo::py {

const runtime::TaskLocal<GuestRef> kTaskLoop;
const runtime::TaskLocal<GuestRef> kTaskContext;
const runtime::TaskLocal<std::atomic<bool>> kTaskCancelled;

bool task_cancelled(const runtime::TaskLocals& locals) noexcept {
  auto flag = locals.get(kTaskCancelled);
  return flag && flag->load(std::memory_order_acquire);
}

runtime::Runtime& bridge_runtime() { return runtime::Runtime::named("kelvo-asyncio"); }

}  // namespace kelvo::py
