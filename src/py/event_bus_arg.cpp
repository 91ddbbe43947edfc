/*
 * Keeps the installed reader in one atomic pointer, null at first, and calls it to unwrap Python
 * objects; a later install replaces the earlier one.
 */
#include "py/event_bus_arg.hpp"

#include <atomic>

#include "py/frame/convert.hpp"

namespace kelvo::py {
namespace {

std::atomic<EventBusReader> installed{nullptr};

}  // namespace

void install_event_bus_reader(EventBusReader reader) noexcept { installed.store(reader); }

EventBus event_bus_from_py(PyObject* obj) {
  if (EventBusReader reader = installed.load()) {
    if (std::optional<EventBus> bus = reader(obj)) return std::move(*bus);
  }
  raise_cannot_convert(obj, "EventBus");
}

}  // namespace kelvo::py
