#include "py/guest/factory_strategies.hpp"

#include <fmt/format.h>

#include "py/callable_classes.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/object_call.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/guest/views.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py::guest {
namespace {

AgentError failed(const char* what, const std::string& text) { return AgentError::internal(fmt::format("{}: {}", what, text)); }

// A failed call or awaiting step: the strategy's own text for the call, the shared ones
// for awaiting.
AgentError call_failure(const char* what, const GuestFailure& f) {
  if (f.step == GuestStep::Call) return f.to_error(ErrorKind::Internal, fmt::format("{}: {}", what, f.text));
  return await_failure(f);
}

Ref remaining_to_py(const TokenBudget& budget) {
  Ref d = check(PyDict_New());
  check_status(PyDict_SetItemString(d.get(), "remaining", to_py(budget.remaining).get()));
  return d;
}

// The context and budget arguments; the caller keeps both alive across the call.
auto context_and_remaining(const AgentContext& context, const TokenBudget& budget) {
  return [&context, &budget] { return std::vector<Ref>{agent_context_to_py(context), remaining_to_py(budget)}; };
}

// The elements of a JSON array that `read` accepts; nothing for any other value.
template <class T, class Read>
std::vector<T> read_lenient_list(const json::Value& value, Read read) {
  std::vector<T> out;
  if (!value.is_array()) return out;
  for (const json::Value& element : value) {
    if (std::optional<T> item = read(element)) out.push_back(std::move(*item));
  }
  return out;
}

template <class T, class Read>
Result<std::vector<T>> lenient_list_result(const GuestRef& returned, const char* what, Read read) {
  WithGil gil;
  try {
    json::Value value = py_to_json(returned.get());
    return read_lenient_list<T>(value, read);
  } catch (const PyErrorSet&) {
    return failed(what, take_pending_description());
  }
}

}  // namespace

std::optional<strategy::SkillRef> skill_ref_from_json(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = e.find("id");
  if (id == e.end() || !id->is_string()) return std::nullopt;
  auto name = e.find("name");
  return strategy::SkillRef{id->get<std::string>(), (name != e.end() && name->is_string()) ? name->get<std::string>() : "",
                            read_u8_or(e, "priority", 0)};
}

std::optional<MemoryChunk> memory_chunk_from_json(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  auto source = e.find("source_id");
  if (source == e.end() || !source->is_string()) return std::nullopt;
  auto text = e.find("text");
  if (text == e.end()) return std::nullopt;
  MemoryChunk chunk;
  chunk.source_id = source->get<std::string>();
  if (text->is_string()) chunk.text = text->get<std::string>();
  auto score = e.find("score");
  if (score != e.end() && score->is_number()) chunk.score = static_cast<float>(score->get<double>());
  chunk.estimated_tokens = read_u32_or(e, "estimated_tokens", 0);
  return chunk;
}

Task<Result<std::vector<strategy::ToolRef>>> FactoryToolStrategy::select(const AgentContext& context,
                                                                        TokenBudget& budget) {
  GuestObject returned = co_await invoke_guest_object(target_, "select", context_and_remaining(context, budget));
  if (!returned) co_return call_failure("tool strategy select", returned.error());
  WithGil gil;
  try {
    std::vector<strategy::ToolRef> refs;
    Ref it = check(PyObject_GetIter(returned->get()));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) refs.push_back(*Borrowed<strategy::ToolRef>(item.get()));
    if (PyErr_Occurred()) rethrow_pending();
    co_return refs;
  } catch (const PyErrorSet&) {
    co_return failed("tool strategy refs", take_pending_description());
  }
}

Task<Result<std::vector<strategy::SkillRef>>> FactorySkillStrategy::applicable(const AgentContext& context,
                                                                              TokenBudget& budget) {
  GuestObject returned = co_await invoke_guest_object(target_, "applicable", context_and_remaining(context, budget));
  if (!returned) co_return call_failure("skill strategy applicable", returned.error());
  co_return lenient_list_result<strategy::SkillRef>(*returned, "skill strategy result", skill_ref_from_json);
}

Task<Result<std::vector<MemoryChunk>>> FactoryMemoryStrategy::retrieve(const AgentContext& context,
                                                                      TokenBudget& budget) {
  GuestObject returned = co_await invoke_guest_object(target_, "retrieve", context_and_remaining(context, budget));
  if (!returned) co_return call_failure("memory strategy retrieve", returned.error());
  co_return lenient_list_result<MemoryChunk>(*returned, "memory strategy result", memory_chunk_from_json);
}

Task<Result<void>> FactoryMemoryStrategy::store(MemoryItem item) {
  GuestObject returned =
      co_await invoke_guest_object(target_, "store", [&item] { return std::vector<Ref>{store_item_to_py(item)}; });
  if (!returned) co_return call_failure("memory strategy store", returned.error());
  co_return Result<void>{};
}

Task<Result<strategy::RoutingTarget>> FactoryRoutingStrategy::route(const AgentContext& context) {
  GuestObject returned = co_await invoke_guest_object(target_, "route", [&context] { return std::vector<Ref>{agent_context_to_py(context)}; });
  if (!returned) co_return call_failure("routing strategy", returned.error());
  WithGil gil;
  try {
    co_return *Borrowed<strategy::RoutingTarget>(returned->get());
  } catch (const PyErrorSet&) {
    co_return failed("routing strategy result", take_pending_description());
  }
}

Result<strategy::PolicyDecision> FactoryPolicyStrategy::evaluate(const strategy::Policy& policy,
                                                                 std::optional<std::string_view> subject) {
  WithGil gil;
  try {
    Ref py_policy = new_instance(policy);
    Ref py_subject = subject ? to_py_str(*subject) : Ref::borrow(Py_None);
    Ref decision = call_guest(target_.get(), "evaluate", {py_policy, py_subject});
    if (!is_instance<strategy::PolicyDecision>(decision.get()) && is_coroutine(decision.get())) {
      // Refused below like any other non-decision; closed so that it does not linger as a
      // coroutine that was never awaited.
      Ref closed = check(PyObject_CallMethod(decision.get(), "close", nullptr));
    }
    strategy::PolicyDecision d = *Borrowed<strategy::PolicyDecision>(decision.get());
    if (d.kind == strategy::PolicyDecision::Kind::Deny) return strategy::PolicyDecision::deny(d.reason.value_or(""));
    return strategy::PolicyDecision::allow();
  } catch (const PyErrorSet&) {
    return failed("policy strategy", take_pending_description());
  }
}

}  // namespace kelvo::py::guest
