/*
 * Carries emits and subscriptions from Python to the bus with the GIL released. An emit that
 * carries its loop first collects the running loop and a context copy while the GIL is still held,
 * then installs them as task-local values around the emit.
 */
#include "py/frame/event_bridge.hpp"

#include <memory>

#include "py/frame/asyncio.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/made_once.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py {

std::optional<runtime::TaskLocals> caller_locals() {
  static PyObject* get_running_loop = nullptr;
  made_once(get_running_loop, [] {
    Ref events = check(PyImport_ImportModule("asyncio.events"));
    return check(PyObject_GetAttrString(events.get(), "_get_running_loop")).release();
  });
  Ref loop = check(PyObject_CallNoArgs(get_running_loop));
  // _get_running_loop answers None when no loop runs here, where get_running_loop would raise.
  if (loop.get() == Py_None) return std::nullopt;
  Ref context = check(PyContext_CopyCurrent());
  return runtime::current_locals()
      .with(kTaskLoop, loop_local(loop.get()))
      .with(kTaskContext, std::make_shared<GuestRef>(context));
}

namespace {

template <class Emit>
void emit_without_gil(bool carry_loop, Emit emit) {
  // Filled before WithoutGil because caller_locals calls Python; declared above it, so it is
  // destroyed only after the GIL is back.
  std::optional<runtime::TaskLocals> locals;
  if (carry_loop) locals = caller_locals();
  WithoutGil nogil;
  if (!locals) {
    emit();
    return;
  }
  runtime::LocalsScope scope(std::move(*locals));
  emit();
}

}  // namespace

void emit_from_python(const EventBus& bus, EventKind kind, bool carry_loop) {
  emit_without_gil(carry_loop, [&] { bus.emit(std::move(kind)); });
}

void emit_with_run_from_python(const EventBus& bus, EventKind kind, std::string run_id,
                               std::optional<std::string> parent_run_id, bool carry_loop) {
  emit_without_gil(carry_loop,
                   [&] { bus.emit_with_run(std::move(kind), std::move(run_id), std::move(parent_run_id)); });
}

void subscribe_from_python(const std::function<void()>& subscribe) {
  WithoutGil nogil;
  subscribe();
}

}  // namespace kelvo::py
