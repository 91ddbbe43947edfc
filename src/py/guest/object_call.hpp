#pragma once
// A guest call that ends with the Python object the method gave back instead of its JSON
// form, for adapters that read that object itself (a ToolRef, a Termination, the truth of a
// value), that must not convert it (an unread store result), or that report which step of
// the call failed.
//
// The steps are those of invoke_guest (conv_helpers.hpp): the instance is resolved and the
// method called under the GIL with the arguments `make_args` builds (under the GIL too); a
// coroutine is then awaited on the task's event loop without the GIL. Other awaitables are
// plain values.
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/ref.hpp"
#include "py/guest/conv_helpers.hpp"
#include "runtime/task.hpp"

namespace kelvo::py::guest {

// The failing step is conv_helpers.hpp's GuestStep: Call, Inspect or Await here.
struct GuestFailure {
  GuestStep step = GuestStep::Call;
  // The exception's text form, "ValueError: bad".
  std::string text;
};

using GuestObject = boost::system::result<GuestRef, GuestFailure>;

// Finishes a call whose method returned `returned`: a coroutine is awaited (Inspect and
// Await failures), anything else comes back unchanged. Must be awaited without the GIL.
Task<GuestObject> await_if_coroutine(GuestRef returned);

// The Internal error of a failed awaiting step as the factory-built Python strategies
// report it: "inspect coroutine: {e}" or "await: {e}". (Call failures carry each
// strategy's own text.)
AgentError await_failure(const GuestFailure& failure);

template <class MakeArgs>
Task<GuestObject> invoke_guest_object(GuestRef target, const char* method, MakeArgs make_args) {
  GuestRef returned;
  std::string failure;
  {
    WithGil gil;
    try {
      std::vector<Ref> args = make_args();
      returned = GuestRef(call_guest(target.get(), method, args));
    } catch (const PyErrorSet&) {
      failure = take_pending_description();
    }
  }
  if (!returned) co_return GuestObject(boost::system::in_place_error, GuestFailure{GuestStep::Call, std::move(failure)});
  co_return co_await await_if_coroutine(std::move(returned));
}

}  // namespace kelvo::py::guest
