#pragma once
// What the adapters that read a guest call's object themselves share: the failure type and the
// text of a failed awaiting step. They read the object in the call's reader, where the call ran
// and under the GIL (conv_helpers.hpp), never in the task's steps after it.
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

// The Internal error of a failed awaiting step as the factory-built Python strategies
// report it: "inspect coroutine: {e}" or "await: {e}", carrying the exception as its origin.
// (Call failures carry each strategy's own text.)
AgentError await_failure(const GuestFailure& failure);

}  // namespace kelvo::py::guest
