/*
 * Turns a Python callable into an event bus subscriber: each delivery builds the payload and makes
 * one synchronous guest call, whose outcome is dropped.
 */
#include "py/guest/subscriber.hpp"

#include <memory>
#include <utility>

#include "py/frame/gil.hpp"
#include "py/guest/conv_helpers.hpp"

namespace kelvo::py {

namespace {

guest::GuestResult ignored(PyObject*) { return guest::GuestResult(boost::system::in_place_value, json::Value()); }

}  // namespace

EventBus::Subscriber python_subscriber(GuestRef callback, std::function<Ref(const Event&)> to_python) {
  // Held by shared pointer, so copies of the subscriber share one converter.
  auto make = std::make_shared<const std::function<Ref(const Event&)>>(std::move(to_python));
  return [callback = std::move(callback), make](const Event& event) {
    if (!interpreter_alive()) return;
    // Taken on the delivering thread, before the call can move to a pool thread where on_behalf
    // puts it in scope.
    EventBus::DeliveryContext delivery = EventBus::DeliveryContext::current();
    // A pool thread that runs the callback acts for this delivery meanwhile.
    auto on_behalf = [&delivery](const std::function<void()>& run) {
      EventBus::DeliveryContext::Scope scope(delivery);
      run();
    };
    (void)guest::call_guest_sync(
        callback, "", [&] { return std::vector<Ref>{(*make)(event)}; }, guest::Resolve::Target, &ignored, on_behalf);
  };
}

}  // namespace kelvo::py
