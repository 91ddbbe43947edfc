#pragma once
// How submodules take an `EventBus` argument from Python.
//
// The Python EventBus class belongs to the observability bindings; other submodules (the
// harness) only need the native bus inside such an object. The observability builder
// installs the reader when it creates the class, so that no submodule depends on another's
// class layout.
#include <optional>

#include "core/event_bus.hpp"
#include "py/frame/python.hpp"

namespace kelvo::py {

// Given an object, the native bus it wraps, or nothing when it is not an EventBus.
// Requires the GIL; may throw PyErrorSet.
using EventBusReader = std::optional<EventBus> (*)(PyObject* obj);

void install_event_bus_reader(EventBusReader reader) noexcept;

// The bus wrapped by `obj`; TypeError "'{}' object cannot be converted to 'EventBus'" when
// it is not an EventBus (or no reader is installed). Requires the GIL.
EventBus event_bus_from_py(PyObject* obj);

}  // namespace kelvo::py
