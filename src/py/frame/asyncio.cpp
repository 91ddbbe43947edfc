#include "py/frame/asyncio.hpp"

namespace kelvo::py {

const runtime::TaskLocal<GuestRef> kTaskLoop;
const runtime::TaskLocal<GuestRef> kTaskContext;
const runtime::TaskLocal<std::atomic<bool>> kTaskCancelled;

bool task_cancelled(const runtime::TaskLocals& locals) noexcept {
  auto flag = locals.get(kTaskCancelled);
  return flag && flag->load(std::memory_order_acquire);
}

// Its workers look for work handed over for a moment after each step: the loop's thread hands
// every awaitable's work over to them, and a worker that is awake takes it in a microsecond
// where waking a sleeping one takes tens. The moment covers what asyncio does between two
// hand-overs of one awaitable (running a guest coroutine and its done callback), and also a
// request answered at once by a service on this host: a loop that sends, awaits the reply and
// sends again (a realtime session's audio) finds a worker awake for the next send. With 200 µs
// it did not, and a round of such a session cost two more context switches.
runtime::Runtime& bridge_runtime() {
  return runtime::Runtime::named("kelvo-asyncio", 0, std::chrono::microseconds(500));
}

}  // namespace kelvo::py
