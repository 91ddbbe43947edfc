#pragma once
// Python on either side of an event bus.
//
// The bus delivers under its mutex, and a Python subscriber needs the GIL while it runs.
// So the GIL must never be held while waiting for the bus mutex: a thread holding the GIL
// that emits or subscribes would wait for the mutex while the delivering thread, holding
// the mutex, waits for the GIL. Every emit from Python goes through emit_from_python, and
// every subscribe from Python through subscribe_from_python, which let go of the GIL first.
#include <functional>
#include <optional>
#include <string>

#include "core/event_bus.hpp"
#include "py/frame/ref.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py {

// A Python subscriber is made by python_subscriber (py/guest/subscriber.hpp), which runs
// the callback through the guest call path.

// Requires the GIL; releases it for the emit. With `carry_loop`, the event loop running on
// this thread (if any) and a copy of the current context travel with the event as the
// emitter's task-local values, so subscribers that hand the event on to a task (an attached
// tracer) can reach the caller's loop.
void emit_from_python(const EventBus& bus, EventKind kind, bool carry_loop = false);
// The same for EventBus::emit_with_run.
void emit_with_run_from_python(const EventBus& bus, EventKind kind, std::string run_id,
                               std::optional<std::string> parent_run_id, bool carry_loop = false);

// Requires the GIL. This thread's task-local values plus the loop running on this thread and
// a copy of the current context, for native work started here that may later call guests on
// that loop; nothing when no loop runs here.
std::optional<runtime::TaskLocals> caller_locals();

// Requires the GIL; releases it while `subscribe` runs (it takes the bus mutex).
void subscribe_from_python(const std::function<void()>& subscribe);

}  // namespace kelvo::py
