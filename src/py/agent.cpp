// The `agent` submodule: agent specs, budgets, turn results and agents built from guest
// strategies and tools.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/inference_provider.hpp"
#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/core_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/method.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/guest/tool_adapter.hpp"
#include "py/memory_classes.hpp"
#include "py/tool_classes.hpp"
#include "tool/tool_strategy.hpp"

namespace kelvo::py {

// The native value behind the Python `Agent` class. A turn works on a copy of this handle, so the
// pipeline agent is shared between the Python object and the turns still running on it.
struct AgentHandle {
  std::string id;
  std::shared_ptr<agent::PipelineAgent> agent;
};

// These specializations are declared before the functions below use the classes, because C++
// requires an explicit specialization to be declared ahead of any use that would instantiate the
// primary template. The bodies come last, since they name the functions in the anonymous
// namespace.
template <>
struct ClassTraits<agent::AgentSpec> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<AgentBudgets> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<TurnResult> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<AgentHandle> {
  static ClassSpec spec();
};

namespace {

// ---------------------------------------------------------------------------------------
// AgentSpec

constexpr Param kSpecParams[] = {{"id"},
                                 {"model"},
                                 opt("max_iterations"),
                                 opt("token_budget"),
                                 opt("time_budget_ms"),
                                 opt("money_budget_usd")};

// Starts from the struct's own member defaults and overwrites only the optional fields that were
// passed. The numbers are the argument's position in kSpecParams, so a parameter inserted there
// shifts the reads here.
PyObject* spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AgentSpec", kSpecParams, args, kwargs);
  agent::AgentSpec s;
  s.id = a.get<std::string>(0);
  s.model = a.get<std::string>(1);
  if (a.given(2)) s.max_iterations = a.get<std::uint32_t>(2);
  if (a.given(3)) s.token_budget = a.get<std::uint32_t>(3);
  if (a.given(4)) s.time_budget_ms = a.get<std::uint64_t>(4);
  if (a.given(5)) s.money_budget_usd = a.get<double>(5);
  return new_instance_of(type, std::move(s));
}
using SpecRef = Borrowed<agent::AgentSpec>;
Ref spec_id(PyObject* self) { return to_py_str(SpecRef(self)->id); }
Ref spec_model(PyObject* self) { return to_py_str(SpecRef(self)->model); }
Ref spec_max_iterations(PyObject* self) { return to_py(SpecRef(self)->max_iterations); }
Ref spec_token_budget(PyObject* self) { return to_py(SpecRef(self)->token_budget); }
Ref spec_time_budget(PyObject* self) { return to_py(SpecRef(self)->time_budget_ms); }
Ref spec_money_budget(PyObject* self) { return to_py(SpecRef(self)->money_budget_usd); }
Ref spec_default_budgets(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSpec.default_budgets", {}, args, nargs, kwnames);
  return new_instance(SpecRef(self)->default_budgets());
}
// Shows four of the six fields; the time and money limits are left out. The guard has a name so
// that it lives as long as s, which refers to what it lends.
Ref spec_repr(PyObject* self) {
  SpecRef ref(self);
  const agent::AgentSpec& s = *ref;
  return to_py_str(
      fmt::format("AgentSpec(id={}, model={}, max_iter={}, tokens={})", s.id, s.model, s.max_iterations, s.token_budget));
}

// ---------------------------------------------------------------------------------------
// AgentBudgets

constexpr Param kBudgetsParams[] = {{"tokens"}, {"time"}, {"money"}, {"iterations"}};


// The four budgets are stored as native values inside the bundle, which keeps no reference to the
// Python budget objects it was built from. The positions follow kBudgetsParams, and all four
// arguments are required.
PyObject* budgets_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AgentBudgets", kBudgetsParams, args, kwargs);
  AgentBudgets b;
  b.tokens = a.instance<TokenBudget>(0);
  b.time = a.instance<TimeBudget>(1);
  b.money = a.instance<MoneyBudget>(2);
  b.iterations = a.instance<IterationBudget>(3);
  return new_instance_of(type, b);
}
Ref budgets_defaults(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("defaults", {}, args, nargs, kwnames);
  return new_instance(AgentBudgets::defaults());
}
// Prints the remaining counters as stored: money_uusd is remaining_micro_usd with no conversion to
// dollars.
Ref budgets_repr(PyObject* self) {
  Borrowed<AgentBudgets> ref(self);
  const AgentBudgets& b = *ref;
  return to_py_str(fmt::format("AgentBudgets(tokens={}, time_ms={}, money_uusd={}, iter={})", b.tokens.remaining,
                               b.time.remaining_ms, b.money.remaining_micro_usd, b.iterations.remaining));
}
// The bundle holds no Python objects, so this getter and the three after it wrap the native budget
// when the attribute is read. What comes back is not the object given to the constructor.
Ref budgets_tokens(PyObject* self) { return new_instance(Borrowed<AgentBudgets>(self)->tokens); }
Ref budgets_time(PyObject* self) { return new_instance(Borrowed<AgentBudgets>(self)->time); }
Ref budgets_money(PyObject* self) { return new_instance(Borrowed<AgentBudgets>(self)->money); }
Ref budgets_iterations(PyObject* self) { return new_instance(Borrowed<AgentBudgets>(self)->iterations); }

// ---------------------------------------------------------------------------------------
// TurnResult

Ref turn_text(PyObject* self) { return to_py_str(Borrowed<TurnResult>(self)->text); }
Ref turn_usage(PyObject* self) { return new_instance(Borrowed<TurnResult>(self)->usage); }
Ref turn_finish_reason(PyObject* self) {
  // The optional is copied out first, so the borrow of self ends with this statement, before the
  // Python object for the reason is made. A turn without a finish reason reads as None.
  std::optional<FinishReason> reason = Borrowed<TurnResult>(self)->finish_reason;
  if (!reason) return Ref::borrow(Py_None);
  return new_instance(*reason);
}
Ref turn_tool_calls(PyObject* self) {
  // Works on a copy, because the loop moves each call out of the vector. Moving from the stored
  // result would leave emptied calls for the next read of the attribute.
  std::vector<ParsedToolCall> calls = Borrowed<TurnResult>(self)->tool_calls;
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(calls.size())));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence the release. PyList_New leaves its slots
    // null, and a list dropped halfway through tolerates the ones not yet filled. No tool calls
    // gives an empty list, not None.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(calls[i])).release());
  }
  return list;
}
// Prints the text in full but only the number of tool calls: two calls show as tool_calls=2.
Ref turn_repr(PyObject* self) {
  Borrowed<TurnResult> t(self);
  return to_py_str(fmt::format("TurnResult(text={}, usage={}, tool_calls={})", t->text, t->usage.debug(),
                               t->tool_calls.size()));
}

// ---------------------------------------------------------------------------------------
// Agent

constexpr Param kFromSpecParams[] = {{"spec"},          {"instruction_key"}, {"memory_key"}, {"skill_key"},
                                     opt("persona_key"), opt("tool_keys"),    opt("inference_provider")};

// Reads every argument, looks up the strategies, builds the tools and the inference client, and
// only then assembles the agent. A failure on the way raises before any Agent instance exists.
Ref agent_from_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Agent.from_spec", kFromSpecParams, args, nargs, kwnames);
  // A separate native copy, so moving it into make_agent does not empty the caller's AgentSpec,
  // which can be used to build further agents.
  agent::AgentSpec spec = a.instance<agent::AgentSpec>(0);
  std::string instruction_key = a.get<std::string>(1);
  std::string memory_key = a.get<std::string>(2);
  std::string skill_key = a.get<std::string>(3);
  // Only leaving these out gives the defaults; None is refused like any non-str.
  std::string persona_key = a.given(4) ? a.get<std::string>(4) : std::string();
  auto tool_keys = a.get_opt<std::vector<std::string>>(5);
  std::string provider = a.given(6) ? a.get<std::string>(6) : std::string("mock");

  auto instructions = guest::guest_instruction_for_key(instruction_key);
  auto memory = memory_strategy_for_agent(memory_key);
  auto skills = guest::guest_skill_strategy_for_key(skill_key);

  std::vector<tool::ToolPtr> tools;
  // A missing list and an empty one both skip the tool set and leave `tools` empty; the agent
  // still gets a tool strategy, just one without tools.
  if (tool_keys && !tool_keys->empty()) {
    // The set is named after the agent, so id "a1" gives "agent:a1". This has to run before spec
    // is moved from below. The set itself lasts only for this block, and its tool pointers are
    // copied out.
    tool::ToolSetPtr set = guest::build_toolset_from_factories("agent:" + spec.id, "0.0.0", tool_keys);
    tools = set->tools;
  }
  // An agent has no persona: a non-empty key is only checked for a registration, and what
  // was found is released at once. A persona reaches the prompt through the instruction
  // strategy.
  if (!persona_key.empty()) (void)guest::guest_persona_for_key(persona_key);

  auto client = agent::build_inference_client(provider);
  // raise_error does not return, so the dereference of client further down is reached only with a
  // value.
  if (!client) raise_error(Exc::AgentError, client.error());

  auto made = agent::make_agent(std::move(spec), std::move(instructions),
                                std::make_shared<tool::StaticToolStrategy>(std::move(tools)), std::move(memory),
                                std::move(skills), std::move(*client));
  // The id comes from `made`, because spec was already moved into make_agent.
  return new_instance(AgentHandle{std::move(made.id), std::move(made.agent)});
}

// Takes its parameters by value so that they live in the coroutine frame after agent_run_turn has
// returned; the shared pointer keeps the agent alive for the whole turn.
Task<CompletionPtr> run_turn_task(std::shared_ptr<agent::PipelineAgent> agent, std::string id, std::string user) {
  // Built anew on each call, so turns running at the same time do not share one context object.
  callable::CallContext ctx = agent::default_turn_context(std::move(id));
  Result<TurnResult> result = co_await agent->run_turn(std::move(user), std::move(ctx));
  // The coroutine itself deals in native values only. Making the TurnResult instance, or raising
  // AgentError, is left to this closure. It is mutable because it moves the result out, so it is
  // good for a single call.
  co_return completion([result = std::move(result)]() mutable -> Ref {
    if (!result) raise_error(Exc::AgentError, result.error());
    return new_instance(std::move(*result));
  });
}

constexpr Param kUserParam[] = {{"user"}};
Ref agent_run_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Agent.run_turn", kUserParam, args, nargs, kwnames);
  std::string user = a.get<std::string>(0);
  // Copies the handle out of the Python object. The moves below then empty only the copy, and the
  // same Agent can start another turn.
  AgentHandle h = *Borrowed<AgentHandle>(self);
  return spawn_awaitable(run_turn_task(std::move(h.agent), std::move(h.id), std::move(user)));
}
Ref agent_id(PyObject* self) { return to_py_str(Borrowed<AgentHandle>(self)->id); }
Ref agent_repr(PyObject* self) { return to_py_str(fmt::format("Agent(id={})", Borrowed<AgentHandle>(self)->id)); }

}  // namespace

ClassSpec ClassTraits<agent::AgentSpec>::spec() {
  ClassSpec s;
  s.name = "AgentSpec";
  s.submodule = "agent";
  s.frozen = false;
  // Display text only: parsing goes by kSpecParams and the values come from the member defaults of
  // AgentSpec. A changed default has to be changed here as well, or help() shows the old one.
  s.text_signature = "(id, model, max_iterations=8, token_budget=8000, time_budget_ms=60000, money_budget_usd=1.0)";
  s.methods = {method<spec_default_budgets>("default_budgets", "($self)",
                                            "Materialize the four budgets implied by this spec.")};
  s.getters = {getter<spec_id>("id"),
               getter<spec_model>("model"),
               getter<spec_max_iterations>("max_iterations"),
               getter<spec_token_budget>("token_budget"),
               getter<spec_time_budget>("time_budget_ms"),
               getter<spec_money_budget>("money_budget_usd")};
  // The constructor and repr are type slots, not methods, so each is wrapped in the trampoline
  // that fits its C signature.
  s.slots = {{Py_tp_new, slot(&new_trampoline<spec_new>)}, {Py_tp_repr, slot(&unary_trampoline<spec_repr>)}};
  return s;
}

ClassSpec ClassTraits<AgentBudgets>::spec() {
  ClassSpec s;
  s.name = "AgentBudgets";
  s.submodule = "agent";
  s.text_signature = "(tokens, time, money, iterations)";
  s.doc = "Bundle of the four budgets passed to `Agent.run_turn`.";
  s.frozen = false;
  s.methods = {static_method<budgets_defaults>("defaults", "()")};
  s.getters = {getter<budgets_tokens>("tokens"), getter<budgets_time>("time"), getter<budgets_money>("money"),
               getter<budgets_iterations>("iterations")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<budgets_new>)}, {Py_tp_repr, slot(&unary_trampoline<budgets_repr>)}};
  return s;
}

ClassSpec ClassTraits<TurnResult>::spec() {
  ClassSpec s;
  s.name = "TurnResult";
  s.submodule = "agent";
  s.doc =
      "Outcome of a single turn. Mirrors `kelvo_agents_agent::TurnResult`.\n"
      "Fields: `text`, `usage`, `finish_reason`, `tool_calls`.";
  s.frozen = false;
  s.getters = {getter<turn_text>("text"), getter<turn_usage>("usage"), getter<turn_finish_reason>("finish_reason"),
               getter<turn_tool_calls>("tool_calls")};
  // Only repr is listed. Instances are made by run_turn_task when a turn succeeds, so there is no
  // constructor to register.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<turn_repr>)}};
  return s;
}

ClassSpec ClassTraits<AgentHandle>::spec() {
  ClassSpec s;
  s.name = "Agent";
  s.submodule = "agent";
  s.doc =
      "Runnable agent. Build via [`PyAgent::from_spec`]; drive with the\n"
      "async [`PyAgent::run_turn`] coroutine.";
  s.frozen = false;
  // from_spec is static because it creates the instance, while run_turn needs one. The signature
  // strings should name the same parameters as kFromSpecParams and kUserParam, which do the actual
  // parsing.
  s.methods = {
      static_method<agent_from_spec>(
          "from_spec",
          "(spec, instruction_key, memory_key, skill_key, persona_key=..., tool_keys=None, inference_provider=...)",
          "Build a runnable agent from a spec, the instruction, memory and skill strategy keys, an\n"
          "optional persona key (empty means the default persona), an optional list of tool keys\n"
          "(absent or empty means no tools) and an inference provider name. Strategies are\n"
          "resolved through the guest registry, tools through entries made by\n"
          "`register_tool_factory` with descriptors. Only \"mock\" is wired in this build."),
      method<agent_run_turn>("run_turn", "($self, user)",
                             "Run one agent turn. The awaitable resolves to a `TurnResult`. The per-turn\n"
                             "budgets are the default values, so a smoke caller need not pass budgets.")};
  s.getters = {getter<agent_id>("id")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<agent_repr>)}};
  return s;
}

// The classes are added before the module is attached, so the parent receives it complete.
void build_agent(Module& parent) {
  Module m = Module::create("agent");
  m.add_class<agent::AgentSpec>();
  m.add_class<AgentBudgets>();
  m.add_class<TurnResult>();
  m.add_class<AgentHandle>();
  parent.attach(m);
}

}  // namespace kelvo::py
