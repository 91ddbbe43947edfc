#include "py/guest/tracer_adapter.hpp"

#include <optional>

#include <fmt/format.h>

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/observability_classes.hpp"

namespace kelvo::py::guest {

namespace {

// A tracer's hooks give nothing back: what they return (or their coroutine gives) is dropped.
GuestResult drop_value(PyObject*) { return GuestResult(boost::system::in_place_value, json::Value()); }

Task<Result<void>> call_hook(GuestRef target, const char* method, Resolve rule, MakeArgs make_args) {
  auto calling = invoke_guest_reading(std::move(target), method, std::move(make_args), rule, drop_value);
  GuestResult r = co_await std::move(calling);
  if (r) co_return Result<void>{};
  const GuestError& e = r.error();
  switch (e.step) {
    case GuestStep::Call:
      co_return e.to_error(ErrorKind::Internal, fmt::format("py tracer {}: {}", method, e.text));
    case GuestStep::Await:
      co_return e.to_error(ErrorKind::Internal, "await: " + e.text);
    case GuestStep::Inspect:
    case GuestStep::Result:
      break;
  }
  co_return e.to_error(ErrorKind::Internal, "inspect coroutine: " + e.text);
}

// A hook's outcome; an interrupt stops every later call of the guest.
Result<void> noting_interrupt(Result<void> r, std::atomic<bool>& interrupted) {
  if (!r && r.error().interrupts()) interrupted.store(true, std::memory_order_release);
  return r;
}

}  // namespace

Task<Result<void>> GuestTracer::on_event(const Event& event) {
  if (interrupted_->load(std::memory_order_acquire)) co_return Result<void>{};
  // A target that neither has the hook nor can make an instance, or an instance without it,
  // is not called.
  auto make_args = [&event] { return std::vector<Ref>{new_instance(Event(event))}; };
  auto interrupted = interrupted_;
  auto calling = call_hook(target_, "on_event", Resolve::OptionalMethod, std::move(make_args));
  co_return noting_interrupt(co_await std::move(calling), *interrupted);
}

Task<Result<void>> GuestTracer::flush() {
  if (interrupted_->load(std::memory_order_acquire)) co_return Result<void>{};
  // The instance is the target unless it is callable without the hook; the hook is then
  // looked up without a prior check, so a missing one raises the interpreter's own
  // AttributeError.
  auto interrupted = interrupted_;
  auto calling = call_hook(target_, "flush", Resolve::ToolInstance, [] { return std::vector<Ref>{}; });
  co_return noting_interrupt(co_await std::move(calling), *interrupted);
}

}  // namespace kelvo::py::guest
