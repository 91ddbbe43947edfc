#pragma once
// How the factory adapters (the `*_from_factory` stores, embedders and indexes) call their
// registered Python object, over the one guest call path (conv_helpers.hpp). Unlike the
// guest-submodule adapters they hand Python native record objects and plain values, read
// the returned object itself instead of its JSON form, resolve the instance by
// Resolve::MethodOrFactoryOrTarget (so a target without the method fails with Python's
// AttributeError inside the call text), and fail with Internal errors:
//
//   the call raised            "{label}: {Type}: {message}"
//   inspecting or scheduling   "inspect coroutine: {Type}: {message}"
//   the awaited object raised  "await: {Type}: {message}"
//   the result's shape         "{label} result: {Type}: {message}"
//
// Anything awaitable that a method returns is awaited, not only coroutines
// (Awaiting::Awaitables): a method that hands back an asyncio.Future or Task has not
// finished its work yet, and reporting the operation as done before it is would let a
// caller read a store that does not hold the write. The factory-built strategies, whose
// texts are the same, await coroutines only.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "py/frame/error.hpp"
#include "py/frame/ref.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/registry.hpp"
#include "runtime/task.hpp"

namespace kelvo::py::guest {

// The names a failure text starts with: "{call}: ..." when the call raised, "{result}: ..."
// when the value has the wrong shape. Most operations name the result "{call} result".
struct FactoryLabels {
  FactoryLabels(const char* call) : call(call), result(std::string(call) + " result") {}
  FactoryLabels(const char* call, const char* result) : call(call), result(result) {}
  std::string call;
  std::string result;
};

// The factory family's text for a failed call.
AgentError factory_error(const GuestError& error, const FactoryLabels& labels);

// One call of `method` of `target`, by Resolve::MethodOrFactoryOrTarget. `read(PyObject*)`
// converts the value (the method's result, or what it awaited) under the GIL and may throw
// PyErrorSet.
template <class T, class Read>
Task<Result<T>> invoke_factory(GuestRef target, const char* method, FactoryLabels labels, MakeArgs make_args,
                               Read read, Awaiting awaiting = Awaiting::Awaitables) {
  // Owned by the reader: the call path may outlive this frame when it is cancelled.
  auto out = std::make_shared<std::optional<T>>();
  ReadResult reader = [out, read](PyObject* value) -> GuestResult {
    try {
      out->emplace(read(value));
      return GuestResult(boost::system::in_place_value, json::Value());
    } catch (const PyErrorSet&) {
      return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result));
    }
  };
  Task<GuestResult> call =
      invoke_guest_call(std::move(target), method, std::move(make_args),
                        GuestCallSpec{Resolve::MethodOrFactoryOrTarget, awaiting, std::move(reader), nullptr});
  GuestResult r = co_await std::move(call);
  if (!r) co_return factory_error(r.error(), labels);
  co_return std::move(**out);
}

// The same for an operation whose value is dropped unread.
Task<Result<void>> invoke_factory_dropping(GuestRef target, const char* method, FactoryLabels labels,
                                           MakeArgs make_args, Awaiting awaiting = Awaiting::Awaitables);

}  // namespace kelvo::py::guest
