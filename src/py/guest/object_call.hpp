#pragma once
// A guest call that ends with the Python object the method gave back instead of its JSON
// form, for adapters that read that object itself (a ToolRef, a Termination, the truth of a
// value), that must not convert it (an unread store result), or that report which step of
// the call failed.
//
// It is the one guest-call path of conv_helpers.hpp (guest code on the guest pool, a
// coroutine on the task's loop, cancellation and error origins as there), read with a reader
// that keeps the object rather than converting it.
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "py/frame/ref.hpp"
#include "py/guest/conv_helpers.hpp"
#include "runtime/task.hpp"

namespace kelvo::py::guest {

// The step and text of a failure, and the Python exception behind it.
using GuestFailure = GuestError;
using GuestObject = boost::system::result<GuestRef, GuestFailure>;

// The Internal error of a failed awaiting step as the factory-built Python strategies
// report it: "inspect coroutine: {e}" or "await: {e}", carrying the exception as its origin.
// (Call failures carry each strategy's own text.)
AgentError await_failure(const GuestFailure& failure);

Task<GuestObject> invoke_guest_object(GuestRef target, const char* method, MakeArgs make_args,
                                      Resolve rule = Resolve::MethodOrFactory);

}  // namespace kelvo::py::guest
