#pragma once
// Handing a bus's events to a tracer.
#include "core/event_bus.hpp"
#include "observability/run_tree.hpp"
#include "observability/tracer.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::observability {

// Subscribes `builder` (when given) to `bus`, then a subscriber that hands a copy of every
// later event to `tracer->on_event`. The emitter never waits for the tracer: the subscriber
// only queues the event (with the emitter's task-local values, so a tracer that calls back
// into the caller's event loop finds it), and the events are handed over one after the
// other, in emission order, by a task on the delivery runtime. What on_event answers is
// dropped. The bus keeps the tracer and the builder alive. Attaching twice delivers twice.
void attach_tracer(EventBus& bus, TracerPtr tracer, RunTreeBuilderPtr builder = nullptr);

// The process-wide runtime tracer deliveries run on (worker threads "kelvo-tracing").
runtime::Runtime& delivery_runtime();

}  // namespace kelvo::observability
