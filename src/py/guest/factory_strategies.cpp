/*
 * Lets registered Python objects act as the strategies an agent consults. The asynchronous methods
 * build their arguments from the context and budget, go through invoke_factory with only
 * coroutines awaited, and differ mainly in how they read the answer: tool and routing results must
 * be native records, while skill and memory results pass through JSON and drop elements that do
 * not fit. Policy evaluation stands apart: it blocks in call_guest_sync, and its reader and error
 * text are its own.
 */
#include "py/guest/factory_strategies.hpp"

#include <fmt/format.h>

#include "py/callable_classes.hpp"
#include "py/frame/keys.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/factory_call.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/guest/views.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py::guest {
namespace {

// Python gets a fresh dict, such as {"remaining": 500}, and nothing is read back from it. A
// strategy that changes the dict leaves the native budget as it was.
Ref remaining_to_py(const TokenBudget& budget) {
  Ref d = check(PyDict_New());
  set_item(d.get(), "remaining", to_py(budget.remaining).get());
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
    // An empty optional means skip, not fail, so one malformed element does not cost the caller
    // the others. The accepted ones keep their order.
    if (std::optional<T> item = read(element)) out.push_back(std::move(*item));
  }
  return out;
}

// The strategy's own call: the factory family's rule and texts (factory_call.hpp), with a
// coroutine awaited and nothing else; the result read on the guest pool.
template <class T, class Read>
Task<Result<T>> call_strategy(const GuestTarget& target, const char* method, FactoryLabels labels, MakeArgs make_args,
                              Read read) {
  return invoke_factory<T>(target, method, std::move(labels), std::move(make_args), std::move(read),
                           Awaiting::Coroutines);
}

template <class T>
auto lenient_list(std::optional<T> (*read)(const json::Value&)) {
  // The whole answer is converted to JSON before any element is looked at, so the leniency covers
  // only the shape of the converted value. The function pointer is captured by copy.
  return [read](PyObject* value) { return read_lenient_list<T>(py_to_json(value), read); };
}

}  // namespace

// For example, {"id": "a", "priority": 300} gives id "a", an empty name and priority 255, while
// {"id": 7} is skipped.
std::optional<strategy::SkillRef> skill_ref_from_json(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = e.find("id");
  // The order of the two tests matters: the iterator may be dereferenced only once it is known not
  // to be end().
  if (id == e.end() || !id->is_string()) return std::nullopt;
  auto name = e.find("name");
  return strategy::SkillRef{id->get<std::string>(), (name != e.end() && name->is_string()) ? name->get<std::string>() : "",
                            read_u8_or(e, "priority", 0)};
}

// The presence of "text" is required but its type is not: {"source_id": "s", "text": 5} gives a
// chunk with empty text, while {"source_id": "s"} is skipped.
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
  // Iterating the result is user code (a generator): it runs where the call ran.
  auto refs = [](PyObject* value) {
    std::vector<strategy::ToolRef> out;
    Ref it = check(PyObject_GetIter(value));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(*Borrowed<strategy::ToolRef>(item.get()));
    // A null from PyIter_Next ends the loop whether the iterator finished or raised. This test
    // turns the second case into a failure instead of returning a shortened list.
    if (PyErr_Occurred()) rethrow_pending();
    return out;
  };
  // The second label replaces the default "tool strategy select result", so an answer of the wrong
  // shape reads "tool strategy refs: ...".
  auto call = call_strategy<std::vector<strategy::ToolRef>>(
      target_, "select", FactoryLabels("tool strategy select", "tool strategy refs"),
      context_and_remaining(context, budget), refs);
  co_return co_await std::move(call);
}

Task<Result<std::vector<strategy::SkillRef>>> FactorySkillStrategy::applicable(const AgentContext& context,
                                                                              TokenBudget& budget) {
  auto call = call_strategy<std::vector<strategy::SkillRef>>(
      target_, "applicable", FactoryLabels("skill strategy applicable", "skill strategy result"),
      context_and_remaining(context, budget), lenient_list(&skill_ref_from_json));
  co_return co_await std::move(call);
}

Task<Result<std::vector<MemoryChunk>>> FactoryMemoryStrategy::retrieve(const AgentContext& context,
                                                                      TokenBudget& budget) {
  auto call = call_strategy<std::vector<MemoryChunk>>(
      target_, "retrieve", FactoryLabels("memory strategy retrieve", "memory strategy result"),
      context_and_remaining(context, budget), lenient_list(&memory_chunk_from_json));
  co_return co_await std::move(call);
}

Task<Result<void>> FactoryMemoryStrategy::store(MemoryItem item) {
  // This call does not pass through call_strategy, so it must name Awaiting::Coroutines itself;
  // the default would also await other awaitables, such as a Future.
  auto call = invoke_factory_dropping(target_, "store", "memory strategy store",
                                      [&item] { return std::vector<Ref>{store_item_to_py(item)}; },
                                      Awaiting::Coroutines);
  co_return co_await std::move(call);
}

Task<Result<strategy::RoutingTarget>> FactoryRoutingStrategy::route(const AgentContext& context) {
  auto call = call_strategy<strategy::RoutingTarget>(
      target_, "route", FactoryLabels("routing strategy", "routing strategy result"),
      [&context] { return std::vector<Ref>{agent_context_to_py(context)}; },
      [](PyObject* value) { return *Borrowed<strategy::RoutingTarget>(value); });
  co_return co_await std::move(call);
}

Result<strategy::PolicyDecision> FactoryPolicyStrategy::evaluate(const strategy::Policy& policy,
                                                                 std::optional<std::string_view> subject) {
  // Filled by the reader through a reference and empty until it succeeds, so it may be
  // dereferenced only after r has been checked.
  std::optional<strategy::PolicyDecision> decision;
  auto make_args = [&] {
    return std::vector<Ref>{new_instance(policy), subject ? to_py_str(*subject) : Ref::borrow(Py_None)};
  };
  auto read = [&decision](PyObject* value) {
    try {
      // A coroutine is closed first and then falls through to the conversion below, which refuses
      // it. Python would otherwise warn about a coroutine that was never awaited.
      if (!is_instance<strategy::PolicyDecision>(value) && is_coroutine(value)) {
        // Refused below like any other non-decision; closed so that it does not linger as a
        // coroutine that was never awaited.
        Ref closed = check(PyObject_CallMethod(value, "close", nullptr));
      }
      decision = *Borrowed<strategy::PolicyDecision>(value);
      return GuestResult(boost::system::in_place_value, json::Value());
    } catch (const PyErrorSet&) {
      // A wrong return type is tagged like a call that raised. The text built below does not
      // depend on the step, so both read "policy strategy: ...".
      return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Call));
    }
  };
  GuestResult r = call_guest_sync(target_, "evaluate", make_args, Resolve::MethodOrFactoryOrTarget, read);
  if (!r) return r.error().to_error(ErrorKind::Internal, fmt::format("policy strategy: {}", r.error().text));
  // The answer is rebuilt from the kind: Deny keeps its reason, or an empty text when it has none,
  // and any other kind becomes a plain allow().
  if (decision->kind == strategy::PolicyDecision::Kind::Deny) return strategy::PolicyDecision::deny(decision->reason.value_or(""));
  return strategy::PolicyDecision::allow();
}

}  // namespace kelvo::py::guest
