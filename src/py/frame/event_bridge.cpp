#include "py/frame/event_bridge.hpp"

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"

namespace kelvo::py {

EventBus::Subscriber python_subscriber(GuestRef callback, std::function<Ref(const Event&)> to_python) {
  return [callback = std::move(callback), to_python = std::move(to_python)](const Event& event) {
    if (!interpreter_alive()) return;
    try {
      WithGil gil;
      try {
        Ref payload = to_python(event);
        Ref r = check(PyObject_CallOneArg(callback.get(), payload.get()));
      } catch (const PyErrorSet&) {
        PyErr_WriteUnraisable(callback.get());
      }
    } catch (const InterpreterClosing&) {
    }
  };
}

void emit_from_python(const EventBus& bus, EventKind kind) {
  WithoutGil nogil;
  bus.emit(std::move(kind));
}

}  // namespace kelvo::py
