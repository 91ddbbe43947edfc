#pragma once
// Python on either side of an event bus.
//
// The bus delivers under its mutex, and a Python subscriber needs the GIL while it runs.
// So the GIL must never be held while waiting for the bus mutex: a thread holding the GIL
// that emits would wait for the mutex while the delivering thread, holding the mutex,
// waits for the GIL. Every emit from Python goes through emit_from_python, which lets go
// of the GIL first.
#include <functional>

#include "core/event_bus.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// A subscriber that calls `callback(payload)` under the GIL, where `payload` is made by
// `to_python` (GIL held). Exceptions raised by the callback are printed and swallowed.
EventBus::Subscriber python_subscriber(GuestRef callback, std::function<Ref(const Event&)> to_python);

// Requires the GIL; releases it for the emit.
void emit_from_python(const EventBus& bus, EventKind kind);

}  // namespace kelvo::py
