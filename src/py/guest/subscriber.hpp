#pragma once
// Python callbacks as event bus subscribers.
#include <functional>

#include "core/event_bus.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {

// A subscriber that calls `callback(payload)`, where `payload` is made by `to_python` (GIL
// held). Whatever the callback raises is discarded: it neither reaches the emitter nor stops
// delivery to the subscribers after this one. The callback runs on the emitting thread when
// that is a Python thread (an emit from Python); an emitter that must not run Python (a
// runtime thread) waits while the guest pool runs it, on the emitter's behalf as far as the
// bus is concerned (its emits and subscribes are deferred as the emitter's would be).
EventBus::Subscriber python_subscriber(GuestRef callback, std::function<Ref(const Event&)> to_python);

}  // namespace kelvo::py
