#pragma once
// Workflow steps backed by Python objects: the callable of an invoke step and the predicate
// of a branch step, as registered with `register_workflow_callable` and
// `register_workflow_predicate`.
#include <string>

#include "callable/callable.hpp"
#include "py/frame/ref.hpp"
#include "workflow/workflow.hpp"

namespace kelvo::py::guest {

// Labelled `key`. Each call picks the instance — the target when it has a `call`
// attribute, else what calling a callable target with no arguments makes (anew on every
// call), else the target — and calls `instance.call(input, {})` with the input as a Python
// value and an empty dict; a returned coroutine is awaited on the calling task's loop.
// Failures are Workflow errors: "guest callable: {}" (the call; an instance without `call`
// gives Python's AttributeError), "guest callable coroutine: {}" (recognising or scheduling
// a coroutine), "guest callable await: {}" (the coroutine raised), "guest callable result:
// {}" (the result has no JSON form).
callable::CallablePtr make_workflow_callable(std::string key, GuestRef target);

// Calls `target.evaluate(value)` when the target has `evaluate`, else `target(value)` when
// it is callable, with the value as a Python value; the runner waits for the answer (the
// guest pool runs the call when the runner's thread may not run Python). Only a Python bool
// (or a NumPy boolean) counts; anything else — another result, a coroutine, an exception, a
// target that is neither — answers false, and nothing is reported.
workflow::PredicatePtr make_workflow_predicate(GuestRef target);

}  // namespace kelvo::py::guest
