/*
 * Lets Python objects resolve personas and reconcile weighted persona layers. Each method hands
 * the guest call an argument builder and a reader; the reader converts the answer while Python is
 * accessible and leaves it in a shared slot. After the await, a failed call is reported first, and
 * only then is the slot's content returned. Conversion errors therefore travel in the slot, not in
 * the call's result.
 */
#include "py/guest/persona_adapters.hpp"

#include <limits>

#include <fmt/format.h>

#include "persona/render.hpp"
#include "py/frame/keys.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/object_call.hpp"
#include "py/guest/views.hpp"
#include "py/persona_classes.hpp"

namespace kelvo::py::guest {
namespace {

AgentError failed(const char* what, const std::string& text) {
  return AgentError::internal(fmt::format("{}: {}", what, text));
}

// The readers in this file report success even when conversion fails, so what arrives here is a
// failure of the call path: step Call gets the component's label, the others the shared awaiting
// text.
AgentError call_failure(const char* what, const GuestFailure& f) {
  if (f.step == GuestStep::Call) return f.to_error(ErrorKind::Internal, fmt::format("{}: {}", what, f.text));
  return await_failure(f);
}

// A missing or non-string identity is not an error: {"identity": 5} gives an empty string.
std::string identity_member(const json::Value& v) {
  auto it = v.find("identity");
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-negative integer, saturated at the u32 maximum: a huge estimate must not read as a
// small one. Anything else is 0.
std::uint32_t tokens_member(const json::Value& v) {
  // For example 5000000000 gives 4294967295, while -3, 2.5 and "7" give 0.
  auto it = v.find("estimated_tokens");
  if (it == v.end() || !it->is_number_integer()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    return static_cast<std::uint32_t>(n > kMax ? kMax : n);
  }
  // The sign is tested before the cast: -1 as an unsigned 64-bit number would be huge and saturate
  // to the maximum instead of giving 0.
  const auto n = it->get<std::int64_t>();
  if (n < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) > kMax ? kMax : static_cast<std::uint64_t>(n));
}

}  // namespace

Task<Result<persona::RenderedPersona>> FactoryPersonaStrategy::resolve(const AgentContext& context,
                                                                      TokenBudget& budget) {
  // The argument builder refers to these copies in the coroutine frame, not to the caller's
  // context and budget.
  const AgentContext ctx = context;
  const std::uint32_t remaining = budget.remaining;
  // Read where the call ran, under the GIL: the task's steps never take it.
  auto out = std::make_shared<Result<persona::RenderedPersona>>(AgentError::internal(""));
  // The slot starts as an error, which the reader replaces with a persona or a described failure.
  ReadResult read = [out](PyObject* obj) {
    try {
      if (is_instance<persona::RenderedPersona>(obj)) {
        *out = *Borrowed<persona::RenderedPersona>(obj);
      } else {
        json::Value v = py_to_json(obj);
        // The ValueError is caught below and becomes a "persona strategy result" error, so a list
        // or None never passes for an empty persona.
        if (!v.is_object()) raise(PyExc_ValueError, "persona strategy must return RenderedPersona or dict");
        persona::RenderedPersona r;
        r.identity = identity_member(v);
        r.estimated_tokens = tokens_member(v);
        *out = std::move(r);
      }
    } catch (const PyErrorSet&) {
      *out = failed("persona strategy result", take_pending_description());
    }
    // Success here means only that the reader ran; a failed conversion is already in the slot.
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  Task<GuestResult> call = invoke_guest_reading(
      target_, "resolve",
      [&ctx, remaining] {
        Ref b = check(PyDict_New());
        set_item(b.get(), "remaining", to_py(remaining).get());
        return std::vector<Ref>{agent_context_to_py(ctx), std::move(b)};
      },
      Resolve::MethodOrFactoryOrTarget, std::move(read));
  GuestResult done = co_await std::move(call);
  if (!done) co_return call_failure("persona strategy resolve", done.error());
  // Only a converted persona costs budget. With 100 remaining, an estimate of 250 leaves 0.
  if (*out) persona::debit_saturating(budget, (*out)->estimated_tokens);
  co_return std::move(*out);
}

Task<Result<persona::PersonaValue>> FactoryPersonaReconciler::reconcile(std::vector<persona::WeightedPersona> layers) {
  auto out = std::make_shared<Result<persona::PersonaValue>>(AgentError::internal(""));
  ReadResult read = [out](PyObject* obj) {
    try {
      if (is_instance<persona::PersonaValue>(obj)) {
        *out = *Borrowed<persona::PersonaValue>(obj);
      } else {
        json::Value v = py_to_json(obj);
        if (!v.is_object()) raise(PyExc_ValueError, "persona reconciler must return PersonaValue or dict");
        persona::PersonaValue p;
        // Only the identity is taken from a dict; its other keys are ignored.
        p.identity = identity_member(v);
        *out = std::move(p);
      }
    } catch (const PyErrorSet&) {
      *out = failed("persona reconciler result", take_pending_description());
    }
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  Task<GuestResult> call = invoke_guest_reading(
      target_, "reconcile",
      [&layers] {
        // The list is created at full length with empty slots, filled in layer order. The SET_ITEM
        // macros take over the reference they are given, hence each release(); no layers give an
        // empty list.
        Ref list = check(PyList_New(static_cast<Py_ssize_t>(layers.size())));
        for (std::size_t i = 0; i < layers.size(); ++i) {
          Ref pair = check(PyTuple_New(2));
          PyTuple_SET_ITEM(pair.get(), 0, new_instance(layers[i].first).release());
          PyTuple_SET_ITEM(pair.get(), 1, to_py(static_cast<double>(layers[i].second)).release());
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        return std::vector<Ref>{std::move(list)};
      },
      Resolve::MethodOrFactoryOrTarget, std::move(read));
  GuestResult done = co_await std::move(call);
  // This must precede reading the slot, which still holds its initial error if the reader did not
  // run.
  if (!done) co_return call_failure("persona reconciler", done.error());
  co_return std::move(*out);
}

}  // namespace kelvo::py::guest
