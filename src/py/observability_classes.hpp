#pragma once
// Class traits of the `observability` submodule, for the bindings that take or hand out its
// objects (a harness given an EventBus, the guest tracer handing its target an Event).
#include <atomic>
#include <memory>

#include "core/event.hpp"
#include "core/event_bus.hpp"
#include "observability/event_stream.hpp"
#include "observability/run_tree.hpp"
#include "observability/tracer.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

// The Python EventBus: a handle on one native bus. Copies share the bus.
struct EventBusHandle {
  EventBus bus;
  // Set once a tracer is attached through Python: from then on emits made from Python
  // carry the caller's event loop to the tracer (see emit_from_python).
  std::shared_ptr<std::atomic<bool>> traced = std::make_shared<std::atomic<bool>>(false);
};

struct EventStreamHandle {
  observability::EventStreamPtr stream;
};

struct RunTreeBuilderHandle {
  observability::RunTreeBuilderPtr builder;
};

struct TracerHandle {
  observability::TracerPtr tracer;
  observability::RunTreeBuilderPtr builder;  // null for tracers that read no tree
};

template <>
struct ClassTraits<Event> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<EventBusHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<EventStreamHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<RunTreeBuilderHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<TracerHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
