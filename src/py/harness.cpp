// The `harness` submodule: harness specs, loop and termination strategy handles and the
// functions that make them, the loop state classes, and the constructible Harness.
#include <fmt/format.h>

#include "harness/harness.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/version.hpp"
#include "py/guest/harness_adapters.hpp"
#include "py/guest/registry.hpp"
#include "py/harness_classes.hpp"
#include "py/observability_classes.hpp"

namespace kelvo::py {
namespace {

// ---------------------------------------------------------------------------------------
// HarnessSpec

constexpr Param kSpecParams[] = {{"id"}, {"version"}, opt("initial_token_budget"), opt("eval_suite_id")};
// Reads every argument before it parses the version. The version's string conversion in second
// place has its result dropped; it stands there so that a version of the wrong type is met in
// argument order, ahead of the budget and the suite id.
PyObject* spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("HarnessSpec", kSpecParams, args, kwargs);
  harness::HarnessSpec s;
  s.id = a.get<std::string>(0);
  (void)a.get<std::string>(1);
  // The default has to agree with the 8000 written in the class's text_signature, which is display
  // text and sets nothing. The value is held in 32 unsigned bits.
  s.initial_token_budget = a.get_or<std::uint32_t>(2, 8000);
  s.eval_suite_id = a.get_opt<std::string>(3);
  // Parsed last, from the raw argument rather than the string read above, so a malformed version
  // is met only once the other arguments have converted.
  s.version = parse_version(a[1]);
  // Uses the type Python handed to tp_new instead of naming the class here.
  return new_instance_of(type, std::move(s));
}
using SpecRef = Borrowed<harness::HarnessSpec>;
Ref spec_id(PyObject* self) { return to_py_str(SpecRef(self)->id); }
Ref spec_version(PyObject* self) { return to_py_str(SpecRef(self)->version.to_string()); }
Ref spec_eval_suite(PyObject* self) { return to_py(SpecRef(self)->eval_suite_id); }
Ref spec_budget(PyObject* self) { return to_py(SpecRef(self)->initial_token_budget); }
// Values are printed without quotes, and `tokens` is the initial budget, not what a run has left:
// id "demo" with the default budget ends in "tokens=8000)". The eval suite id is left out.
Ref spec_repr(PyObject* self) {
  SpecRef s(self);
  return to_py_str(
      fmt::format("HarnessSpec(id={}, version={}, tokens={})", s->id, s->version.to_string(), s->initial_token_budget));
}

// ---------------------------------------------------------------------------------------
// IterationCapTermination (the value class) and iteration_cap (the strategy)

constexpr Param kCapParam[] = {{"cap"}};
// Only stores the number. No strategy is made here, and a cap of 0 is not turned away by this
// function.
PyObject* cap_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("IterationCapTermination", kCapParam, args, kwargs);
  return new_instance_of(type, IterationCapValue{a.get<std::uint64_t>(0)});
}
Ref cap_cap(PyObject* self) { return to_py(Borrowed<IterationCapValue>(self)->cap); }
Ref cap_repr(PyObject* self) {
  return to_py_str(fmt::format("IterationCapTermination(cap={})", Borrowed<IterationCapValue>(self)->cap));
}

// Makes the native strategy and wraps it in the handle type that harness_new reads for
// `termination`. The Python class IterationCapTermination holds an IterationCapValue instead, so
// its instances are not interchangeable with what this returns, although the native strategy has
// the same name.
Ref fn_iteration_cap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("iteration_cap", kCapParam, args, nargs, kwnames);
  return new_instance(
      TerminationStrategyHandle{std::make_shared<harness::IterationCapTermination>(a.get<std::uint64_t>(0))});
}

// ---------------------------------------------------------------------------------------
// Strategy handles and their constructors

Ref loop_handle_repr(PyObject*) { return to_py_str("LoopStrategy(handle)"); }
// Like the loop handle's, this text is fixed and ignores the object, so two different strategies
// print alike.
Ref termination_handle_repr(PyObject*) { return to_py_str("TerminationStrategy(handle)"); }

constexpr Param kKeyParam[] = {{"key"}};
// The lookup happens during this call, and only the target found is passed to the strategy, not
// the key. The kind is "strategy:termination", a different string from the "termination" that
// Harness.from_spec uses; swapping them would search under another kind.
Ref fn_termination_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("termination_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  guest::GuestTarget target = guest::require_guest_factory("strategy:termination", key, guest::KeyShown::quoted);
  return new_instance(TerminationStrategyHandle{std::make_shared<guest::FactoryTermination>(std::move(target))});
}
// Works as termination_from_factory does, under the kind "strategy:loop"; Harness.from_spec looks
// its loops up under "loop_strategy".
Ref fn_loop_strategy_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("loop_strategy_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  guest::GuestTarget target = guest::require_guest_factory("strategy:loop", key, guest::KeyShown::quoted);
  return new_instance(LoopStrategyHandle{std::make_shared<guest::FactoryLoopStrategy>(std::move(target))});
}
constexpr Param kCallableParam[] = {{"callable"}};
Ref fn_loop_strategy_from_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("loop_strategy_from_callable", kCallableParam, args, nargs, kwnames);
  // Copies the shared pointer out of the handle, so the strategy keeps the callable alive after
  // the Python handle is gone.
  callable::CallablePtr c = a.instance<CallableHandle>(0).callable;
  return new_instance(LoopStrategyHandle{std::make_shared<harness::CallableLoopStrategy>(std::move(c))});
}

// ---------------------------------------------------------------------------------------
// HarnessState and StepEvent

using StateRef = Borrowed<harness::HarnessState>;
Ref state_iteration(PyObject* self) { return to_py(StateRef(self)->iteration); }
Ref state_tokens(PyObject* self) { return to_py(StateRef(self)->remaining_tokens); }
// Converted from JSON on each read: changing the returned object does not change the state, and
// reading it in a loop repeats the conversion.
Ref state_working_memory(PyObject* self) { return json_to_py(StateRef(self)->working_memory); }
// Builds a snapshot list. Each read makes new StepEvent objects, so the cost grows with the length
// of the history, and edits to the list do not reach the state.
Ref state_history(PyObject* self) {
  // A copy of the whole vector, which is what allows the loop to move the events out without
  // emptying the state's own history.
  std::vector<harness::StepEvent> history = StateRef(self)->history;
  // PyList_New gives a list whose slots are still null; with two events, slots 0 and 1 must both
  // be filled before Python code may see it. If making an event throws halfway, the Ref frees the
  // list, and null slots are allowed there.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(history.size())));
  for (std::size_t i = 0; i < history.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in the Ref as well
    // would drop it twice. The macro releases no earlier item, which is right only for a fresh
    // list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(history[i])).release());
  }
  return list;
}
// Shows the history as a count and omits the working memory: after two events the text ends in
// "history=2)".
Ref state_repr(PyObject* self) {
  StateRef s(self);
  return to_py_str(fmt::format("HarnessState(iter={}, tokens={}, history={})", s->iteration, s->remaining_tokens,
                               s->history.size()));
}

using EventRef = Borrowed<harness::StepEvent>;
Ref event_iteration(PyObject* self) { return to_py(EventRef(self)->iteration); }
Ref event_outcome(PyObject* self) { return to_py_str(EventRef(self)->outcome); }
Ref event_timestamp(PyObject* self) { return to_py(EventRef(self)->timestamp_ms); }
Ref event_repr(PyObject* self) {
  EventRef e(self);
  return to_py_str(fmt::format("StepEvent(iter={}, outcome={}, ts={})", e->iteration, e->outcome, e->timestamp_ms));
}

// ---------------------------------------------------------------------------------------
// Harness (constructible)

constexpr Param kHarnessParams[] = {{"spec"}, {"loop_strategy"}, {"termination"}, opt("bus")};
// Takes the native parts out of the Python handles and joins them in one harness. The spec is
// copied, while the strategies are shared: two harnesses made from one handle drive the same
// strategy object, with whatever state it keeps.
PyObject* harness_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Harness", kHarnessParams, args, kwargs);
  harness::HarnessSpec spec = a.instance<harness::HarnessSpec>(0);
  harness::LoopStrategyPtr loop = a.instance<LoopStrategyHandle>(1).strategy;
  harness::TerminationStrategyPtr termination = a.instance<TerminationStrategyHandle>(2).strategy;
  // Without a bus the harness gets an EventBus of its own; otherwise it uses the one taken from
  // the handle.
  EventBus bus = a.none(3) ? EventBus() : a.instance<EventBusHandle>(3).bus;
  // The harness is const because this one object is shared by the Python handle, the tasks of its
  // runs and the callables made from it.
  auto h = std::make_shared<const harness::Harness>(std::move(spec), std::move(loop), std::move(termination), std::move(bus));
  return new_instance_of(type, HarnessHandle{std::move(h)});
}
// Each call starts another run over the same shared harness. The empty parameter list is there to
// check the call's arguments; nothing is read from it.
Ref harness_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("run", {}, args, nargs, kwnames);
  return spawn_harness_run(Borrowed<HarnessHandle>(self)->harness, Exc::AgentError);
}
// The callable receives the shared pointer, not the Python object, so it goes on working after the
// Harness instance has been collected.
Ref harness_as_callable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("as_callable", {}, args, nargs, kwnames);
  return new_instance(CallableHandle{harness::harness_callable(Borrowed<HarnessHandle>(self)->harness)});
}
Ref harness_repr(PyObject* self) {
  return to_py_str(fmt::format("Harness(id={})", Borrowed<HarnessHandle>(self)->harness->spec().id));
}

// The harness pointer is taken by value so that the coroutine frame owns a share of it across the
// suspension. With a reference, the harness could be destroyed while a run is in progress, since
// the Python object may go away first.
Task<CompletionPtr> run_task(harness::HarnessPtr h, Exc failure) {
  Result<json::Value> result = co_await h->run();
  // No Python object is made in the coroutine body. The result moves into the completion, and the
  // conversion or the raise happens when that is made, which is done with the GIL held.
  co_return completion([result = std::move(result), failure]() -> Ref {
    // raise_error must not return: the next line dereferences the result, which holds no value
    // after a failure.
    if (!result) raise_error(failure, result.error());
    return json_to_py(*result);
  });
}

}  // namespace

// Common path of harness_run and keyed_run, which differ in the exception type they pass as
// `failure`.
Ref spawn_harness_run(harness::HarnessPtr harness, Exc failure) {
  return spawn_awaitable(run_task(std::move(harness), failure));
}

// Properties have getters and no setters. A change to spec_new's parameters or defaults must be
// repeated by hand in text_signature.
ClassSpec ClassTraits<harness::HarnessSpec>::spec() {
  ClassSpec s;
  s.name = "HarnessSpec";
  s.submodule = "harness";
  s.text_signature = "(id, version, initial_token_budget=8000, eval_suite_id=None)";
  s.frozen = false;
  s.getters = {getter<spec_id>("id"), getter<spec_version>("version"), getter<spec_eval_suite>("eval_suite_id"),
               getter<spec_budget>("initial_token_budget")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<spec_new>)}, {Py_tp_repr, slot(&unary_trampoline<spec_repr>)}};
  return s;
}

ClassSpec ClassTraits<IterationCapValue>::spec() {
  ClassSpec s;
  s.name = "IterationCapTermination";
  s.submodule = "harness";
  s.text_signature = "(cap)";
  s.frozen = false;
  s.getters = {getter<cap_cap>("cap")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<cap_new>)}, {Py_tp_repr, slot(&unary_trampoline<cap_repr>)}};
  return s;
}

// Lists no tp_new slot: instances come from loop_strategy_from_callable and
// loop_strategy_from_factory.
ClassSpec ClassTraits<LoopStrategyHandle>::spec() {
  ClassSpec s;
  s.name = "LoopStrategy";
  s.submodule = "harness";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<loop_handle_repr>)}};
  return s;
}

// Instances come from iteration_cap and termination_from_factory, which put different native
// strategies behind one Python type.
ClassSpec ClassTraits<TerminationStrategyHandle>::spec() {
  ClassSpec s;
  s.name = "TerminationStrategy";
  s.submodule = "harness";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<termination_handle_repr>)}};
  return s;
}

// Read-only view for strategies, with no constructor slot; its `history` getter is what produces
// StepEvent objects.
ClassSpec ClassTraits<harness::HarnessState>::spec() {
  ClassSpec s;
  s.name = "HarnessState";
  s.submodule = "harness";
  s.frozen = false;
  s.getters = {getter<state_iteration>("iteration"), getter<state_tokens>("remaining_tokens"),
               getter<state_working_memory>("working_memory"), getter<state_history>("history")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<state_repr>)}};
  return s;
}

ClassSpec ClassTraits<harness::StepEvent>::spec() {
  ClassSpec s;
  s.name = "StepEvent";
  s.submodule = "harness";
  s.frozen = false;
  s.getters = {getter<event_iteration>("iteration"), getter<event_outcome>("outcome"),
               getter<event_timestamp>("timestamp_ms")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<event_repr>)}};
  return s;
}

// KeyedHarnessHandle declares the same Python name and submodule, so the two specs must stay in
// separate registration steps, this one first.
ClassSpec ClassTraits<HarnessHandle>::spec() {
  ClassSpec s;
  s.name = "Harness";
  s.submodule = "harness";
  s.text_signature = "(spec, loop_strategy, termination, bus=None)";
  s.frozen = false;
  s.methods = {
      method<harness_run>("run", "($self)",
                          "Run the loop to completion. Resolves to the value of the step outcome that\n"
                          "finished it, or to the working memory at the time the termination strategy\n"
                          "fired."),
      method<harness_as_callable>("as_callable", "($self)",
                                  "A `Callable` labelled \"harness\" that ignores its input and runs the harness\n"
                                  "once per call, returning the final value.")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<harness_new>)}, {Py_tp_repr, slot(&unary_trampoline<harness_repr>)}};
  return s;
}

// The submodule is filled before it is attached, so a step that throws leaves the parent without a
// half-built `harness`. KeyedHarnessHandle is not added here: register_harness_extras does that,
// and it finds the submodule as an attribute of the parent, so it has to run after the attach.
void build_harness(Module& parent) {
  Module m = Module::create("harness");
  m.add_class<harness::HarnessSpec>();
  m.add_class<IterationCapValue>();
  m.add_class<LoopStrategyHandle>();
  m.add_class<TerminationStrategyHandle>();
  m.add_class<harness::HarnessState>();
  m.add_class<harness::StepEvent>();
  m.add_class<HarnessHandle>();
  m.add_function(function<fn_iteration_cap>("iteration_cap", "(cap)"));
  m.add_function(function<fn_termination_from_factory>("termination_from_factory", "(key)"));
  m.add_function(function<fn_loop_strategy_from_callable>(
      "loop_strategy_from_callable", "(callable)",
      "Build a `LoopStrategy` from a `Callable`. The callable takes the current working\n"
      "memory and returns either a continued value or a done envelope: an object whose\n"
      "key \"done\" holds the output."));
  m.add_function(function<fn_loop_strategy_from_factory>("loop_strategy_from_factory", "(key)"));
  parent.attach(m);
}

}  // namespace kelvo::py
