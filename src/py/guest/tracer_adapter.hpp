#pragma once
// A Python object registered under the guest kind "tracer", serving as a native tracer.
#include <atomic>
#include <memory>

#include "observability/tracer.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

// Each call resolves the instance anew: the target itself when it has the method, else what
// calling the target with no arguments makes, else the target. on_event hands the instance a
// new Python Event and succeeds without a call when the instance has no `on_event`; flush
// calls `flush()`. A returned coroutine is awaited on the caller's event loop; any other
// returned value is ignored. Failures are Internal errors: "py tracer on_event: {}" and
// "py tracer flush: {}" for the call, "inspect coroutine: {}" when the coroutine cannot be
// awaited, "await: {}" when it raised, each with the exception as "{Type}: {message}".
// Once a hook's coroutine has raised KeyboardInterrupt or SystemExit (which asyncio raised out
// of its loop), the guest is not called again: every later call succeeds at once, so that no
// later event brings the interrupt back in another run of the loop.
class GuestTracer final : public observability::Tracer {
 public:
  explicit GuestTracer(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<void>> on_event(const Event& event) override;
  Task<Result<void>> flush() override;

 private:
  GuestTarget target_;
  std::shared_ptr<std::atomic<bool>> interrupted_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kelvo::py::guest
