// A test-only extension module that carries its own copy of the whole `_native` module
// (under the attribute `native`) and probes into it that the Python face does not offer:
// calling the strategy a handle holds (a persona handle included), the constructible Harness
// class that the key-built one shadows, and the two strategies `Harness.from_spec` resolves
// from its keys. Everything made through `native` and
// handed to the probes must come from this copy.
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "py/callable_classes.hpp"
#include "py/core_classes.hpp"
#include "agent/agent.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/guest/classes.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/guest/tool_adapter.hpp"
#include "tool/tool_strategy.hpp"
#include "py/harness_classes.hpp"
#include "py/persona_classes.hpp"
#include "py/strategy_classes.hpp"

// Init function of `_native`, called directly by PyInit__native_probe rather than through an
// import, which gives this extension its own module object. It is declared outside the namespace
// with C linkage.
extern "C" PyObject* PyInit__native();

namespace kelvo::py {

namespace {

// Only the user varies between probes; the agent id is fixed and the other fields keep their
// defaults.
AgentContext context_for(std::string user) {
  AgentContext ctx;
  ctx.agent_id = AgentId("probe-agent");
  ctx.user = std::move(user);
  return ctx;
}

// The Python result of a strategy call: `convert` under the GIL, or AgentError.
template <class T, class Convert>
CompletionPtr outcome(Result<T> result, Convert convert) {
  // The result moves into the closure, as the coroutine that made it may be finished when the
  // completion runs.
  return completion([result = std::move(result), convert]() mutable -> Ref {
    if (!result) raise_exc(Exc::AgentError, result.error().display());
    // For a void result `convert` is never called and the awaitable gives None.
    if constexpr (std::is_void_v<T>) {
      return Ref::borrow(Py_None);
    } else {
      // Passed as an lvalue: the closure keeps owning the value while `convert` reads it, which is
      // why the callers' converters take const references.
      return convert(*result);
    }
  });
}

// Builds a Python list by calling `item` on each element in order; an empty input gives an empty
// list. Starting from length 0 and appending means the list has no unset slots if `item` throws
// halfway. Each temporary reference is released after PyList_Append has taken its own.
template <class Vec, class Item>
Ref list_of(const Vec& items, Item item) {
  Ref list = check(PyList_New(0));
  for (const auto& x : items) check_status(PyList_Append(list.get(), item(x).get()));
  return list;
}

// Shared by several probes, which read it by position: 0 is the handle, 1 the user, 2 the
// remaining tokens. Reordering it would break all of them. fn_route reads only the first two.
constexpr Param kCallParams[] = {{"handle"}, opt("user"), opt("remaining")};

// The strategy pointer and the user are taken by value so they live in the coroutine frame. The
// context and budget are locals of that frame too, so they stay valid while select is suspended.
Task<CompletionPtr> select_task(std::shared_ptr<strategy::ToolStrategy> s, std::string user, std::uint32_t remaining) {
  AgentContext ctx = context_for(std::move(user));
  TokenBudget budget(remaining);
  auto refs = co_await s->select(ctx, budget);
  co_return outcome(std::move(refs), [](const std::vector<strategy::ToolRef>& v) {
    return list_of(v, [](const strategy::ToolRef& r) { return new_instance(r); });
  });
}
// Copies the strategy pointer out of the handle while still in the Python call, so the task does
// not depend on the handle object staying alive. Without the optional arguments the user is empty
// and the budget is 100.
Ref fn_select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("select", kCallParams, args, nargs, kwnames);
  auto s = a.instance<ToolStrategyHandle>(0).strategy;
  return spawn_awaitable(select_task(std::move(s), a.get_or<std::string>(1, ""), a.get_or<std::uint32_t>(2, 100)));
}

// Works like select_task, but gives each skill as a plain (id, name, priority) tuple instead of a
// class instance. The tuples sit inside a list, so the awaitable's own result is still a list.
Task<CompletionPtr> applicable_task(std::shared_ptr<strategy::SkillStrategy> s, std::string user,
                                    std::uint32_t remaining) {
  AgentContext ctx = context_for(std::move(user));
  TokenBudget budget(remaining);
  auto refs = co_await s->applicable(ctx, budget);
  co_return outcome(std::move(refs), [](const std::vector<strategy::SkillRef>& v) {
    return list_of(v, [](const strategy::SkillRef& r) {
      // Py_BuildValue is variadic and checks no types: "I" reads an unsigned int, so the cast has
      // to match the format letter.
      return check(Py_BuildValue("(ssI)", r.id.c_str(), r.name.c_str(), static_cast<unsigned int>(r.priority)));
    });
  });
}
Ref fn_applicable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("applicable", kCallParams, args, nargs, kwnames);
  auto s = a.instance<SkillStrategyHandle>(0).strategy;
  return spawn_awaitable(applicable_task(std::move(s), a.get_or<std::string>(1, ""), a.get_or<std::uint32_t>(2, 100)));
}

// Gives a list of (source_id, text, score, estimated_tokens) tuples. As in applicable_task, the
// arguments must agree with the format string: "d" reads a double and "I" an unsigned int, hence
// both casts.
Task<CompletionPtr> retrieve_task(std::shared_ptr<strategy::MemoryStrategy> s, std::string user,
                                  std::uint32_t remaining) {
  AgentContext ctx = context_for(std::move(user));
  TokenBudget budget(remaining);
  auto chunks = co_await s->retrieve(ctx, budget);
  co_return outcome(std::move(chunks), [](const std::vector<MemoryChunk>& v) {
    return list_of(v, [](const MemoryChunk& c) {
      return check(Py_BuildValue("(ssdI)", c.source_id.c_str(), c.text.c_str(), static_cast<double>(c.score),
                                 static_cast<unsigned int>(c.estimated_tokens)));
    });
  });
}
Ref fn_retrieve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("retrieve", kCallParams, args, nargs, kwnames);
  auto s = a.instance<MemoryStrategyHandle>(0).strategy;
  return spawn_awaitable(retrieve_task(std::move(s), a.get_or<std::string>(1, ""), a.get_or<std::uint32_t>(2, 100)));
}

// Takes the item by value, so the task has its own copy and later changes to the Python object do
// not reach it.
Task<CompletionPtr> store_task(std::shared_ptr<strategy::MemoryStrategy> s, MemoryItem item) {
  Result<void> stored = co_await s->store(std::move(item));
  // The converter only fills the parameter; with a void result `outcome` returns None without
  // calling it.
  co_return outcome(std::move(stored), [] { return Ref(); });
}
constexpr Param kStoreParams[] = {{"handle"}, {"item"}};
Ref fn_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("store", kStoreParams, args, nargs, kwnames);
  auto s = a.instance<MemoryStrategyHandle>(0).strategy;
  return spawn_awaitable(store_task(std::move(s), a.instance<MemoryItem>(1)));
}

// Gives [label, handle], with the target's handle wrapped in a CallableHandle so that Python can
// use it. Routing takes no budget, so only the context is built.
Task<CompletionPtr> route_task(std::shared_ptr<strategy::RoutingStrategy> s, std::string user) {
  AgentContext ctx = context_for(std::move(user));
  auto target = co_await s->route(ctx);
  co_return outcome(std::move(target), [](const strategy::RoutingTarget& t) {
    // A list: an awaitable's result must not be a tuple (the bridge would spread it over
    // set_result's arguments).
    Ref list = check(PyList_New(0));
    check_status(PyList_Append(list.get(), to_py_str(t.label).get()));
    check_status(PyList_Append(list.get(), new_instance(CallableHandle{t.handle}).get()));
    return list;
  });
}
Ref fn_route(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("route", kCallParams, args, nargs, kwnames);
  auto s = a.instance<RoutingStrategyHandle>(0).strategy;
  return spawn_awaitable(route_task(std::move(s), a.get_or<std::string>(1, "")));
}

constexpr Param kEvaluateParams[] = {{"handle"}, {"policy"}, opt("subject")};
// Runs synchronously and returns a (kind, reason) tuple, unlike the probes that return awaitables.
// The policy and subject are copied into locals while the GIL is held, so evaluate reads no
// Python-owned data once the lock is released.
Ref fn_evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("evaluate", kEvaluateParams, args, nargs, kwnames);
  auto s = a.instance<PolicyStrategyHandle>(0).strategy;
  strategy::Policy policy = a.instance<strategy::Policy>(1);
  std::optional<std::string> subject = a.get_opt<std::string>(2);
  // Declared outside the block so that the decision outlives the stretch without the GIL.
  Result<strategy::PolicyDecision> d;
  {
    // The strategy takes the GIL itself, as a native caller on another thread would.
    WithoutGil nogil;
    // The view points into `subject`, which lives until the function returns. An omitted subject
    // becomes nullopt, which stays distinct from an empty string.
    d = s->evaluate(policy, subject ? std::optional<std::string_view>(*subject) : std::nullopt);
  }
  // The block has ended and the GIL is held again, which raising and building Python objects both
  // need.
  if (!d) raise_exc(Exc::AgentError, d.error().display());
  Ref kind = to_py_str(d->kind_name());
  Ref reason = to_py(d->reason);
  // PyTuple_Pack takes its own references, so `kind` and `reason` can release theirs on return.
  return check(PyTuple_Pack(2, kind.get(), reason.get()));
}

Task<CompletionPtr> resolve_persona_task(persona::PersonaStrategyPtr s, std::string user, std::uint32_t remaining) {
  AgentContext ctx = context_for(std::move(user));
  TokenBudget budget(remaining);
  auto rendered = co_await s->resolve(ctx, budget);
  // Read only after the resolve, to show what it spent: if a budget of 100 is lowered to 70, the
  // list ends in 70. The number is captured by value because `budget` belongs to this coroutine's
  // frame, not to the completion.
  const std::uint32_t left = budget.remaining;
  co_return outcome(std::move(rendered), [left](const persona::RenderedPersona& r) {
    Ref list = check(PyList_New(0));
    check_status(PyList_Append(list.get(), new_instance(r).get()));
    check_status(PyList_Append(list.get(), to_py(left).get()));
    return list;
  });
}
// [the RenderedPersona, the budget's remaining count after the resolve]; the handle is a
// persona submodule `Persona` or a guest submodule `GuestPersona`.
Ref fn_resolve_persona(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("resolve_persona", kCallParams, args, nargs, kwnames);
  // The guest class is tested first, since its strategy is held in `adapter`; any other object
  // must pass as a PersonaHandle. Both branches end up as the same strategy pointer, so the task
  // need not know which kind it got.
  persona::PersonaStrategyPtr s = is_instance<GuestPersona>(a[0]) ? Borrowed<GuestPersona>(a[0])->adapter
                                                                   : a.instance<PersonaHandle>(0).strategy;
  return spawn_awaitable(
      resolve_persona_task(std::move(s), a.get_or<std::string>(1, ""), a.get_or<std::uint32_t>(2, 100)));
}

constexpr Param kKeysParams[] = {{"loop_key"}, {"termination_key"}};
// Resolves the two keys in argument order, loop first, and wraps each strategy in a new handle. It
// returns the tuple directly, with no awaitable in between.
Ref fn_keyed_strategies(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("keyed_strategies", kKeysParams, args, nargs, kwnames);
  Ref loop = new_instance(LoopStrategyHandle{guest_loop_for_key(a.get<std::string>(0))});
  Ref termination = new_instance(TerminationStrategyHandle{guest_termination_for_key(a.get<std::string>(1))});
  return check(PyTuple_Pack(2, loop.get(), termination.get()));
}

// A model that asks for every given tool in one response, then answers "done".
class ScriptedToolsClient final : public agent::InferenceClient {
 public:
  explicit ScriptedToolsClient(std::vector<std::string> tools) : tools_(std::move(tools)) {}
  bool supports_streaming() const override { return false; }
  // Keeps no turn counter and judges by the length of the history alone. With tools ["a", "b"], a
  // request of two messages gets calls c0 for "a" and c1 for "b"; once the history has grown past
  // two messages, the answer is "done" and the turn can stop. A change in how many messages open a
  // turn would break this test.
  Task<Result<agent::InferenceResponse>> complete(agent::InferenceRequest request) override {
    agent::InferenceResponse r;
    // The first request holds the system and user messages only.
    if (request.messages.size() <= 2) {
      for (std::size_t i = 0; i < tools_.size(); ++i) {
        ParsedToolCall call;
        // The index makes each id unique within the response, even when the same tool is listed
        // twice.
        call.id = fmt::format("c{}", i);
        call.name = tools_[i];
        // The arguments are raw JSON text, so a call without arguments is an empty object rather
        // than an empty string.
        call.arguments_raw = "{}";
        r.tool_calls.push_back(std::move(call));
      }
      r.finish_reason = FinishReason::ToolCalls;
    } else {
      r.text = "done";
      r.finish_reason = FinishReason::Stop;
    }
    co_return r;
  }

 private:
  // Holds the same strings that fn_scripted_turn builds the tool set from, so the model asks for
  // tools by their registration keys.
  std::vector<std::string> tools_;
};

// Holds the agent by value through the whole turn, as nothing else here keeps it alive after
// fn_scripted_turn returns. The user message is fixed, since the scripted client ignores its text.
Task<CompletionPtr> scripted_turn_task(std::shared_ptr<agent::PipelineAgent> bot) {
  Result<TurnResult> result = co_await bot->run_turn("hi", agent::default_turn_context("probe-agent"));
  co_return outcome(std::move(result), [](const TurnResult& r) {
    Ref text = to_py_str(r.text);
    Ref calls = to_py(r.tool_calls.size());
    return check(PyTuple_Pack(2, text.get(), calls.get()));
  });
}

constexpr Param kScriptedParams[] = {{"strategy_key"}, {"tool_keys"}};
// An agent turn whose model asks for every tool of `tool_keys` (guest tools registered in
// `native`) in one response; the guest strategies are those registered under `strategy_key`.
// Gives (text, number of tool calls).
Ref fn_scripted_turn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("scripted_turn", kScriptedParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  auto tool_keys = a.get<std::vector<std::string>>(1);
  // The keys are passed on without being moved, because the scripted client needs the same list
  // below.
  tool::ToolSetPtr set = guest::build_toolset_from_factories("agent:probe", "0.0.0", tool_keys);
  // One `key` selects the instruction, memory and skill strategies alike, so a test has to
  // register all three under the same name.
  auto made = agent::make_agent(agent::AgentSpec{"probe-agent", "mock"}, guest::guest_instruction_for_key(key),
                                std::make_shared<tool::StaticToolStrategy>(set->tools),
                                guest::guest_memory_strategy_for_key(key), guest::guest_skill_strategy_for_key(key),
                                std::make_shared<ScriptedToolsClient>(tool_keys));
  // Moves the agent into the task, which starts from here and reports through the awaitable.
  return spawn_awaitable(scripted_turn_task(std::move(made.agent)));
}

// A size of 0 means no per-module state. The method table is null because the functions are added
// during init.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_native_probe", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// tts_probe.cpp
void add_tts_probes(Module& m);
// voice_probe.cpp
void add_voice_probes(Module& m);

}  // namespace kelvo::py

// Runs the init of `_native` first, then builds the probe module around it and adds the probes.
// The exported name must match the module name, and null is the failure value an import expects.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native_probe() {
  using namespace kelvo::py;
  return guard(
      [] {
        // The init function returns a new reference or null; `check` takes over the reference, or
        // stops here with the error.
        Ref native = check(PyInit__native());
        Module m(check(PyModule_Create(&def)));
        m.add("native", native);
        // Taken from the type object and not from an attribute of `native`, where the key-built
        // class has the name. The pointer is only lent, so `borrow` adds a reference for the
        // module.
        m.add("ConstructibleHarness", Ref::borrow(type_object<HarnessHandle>()));
        m.add_function(function<fn_select>("select", "(handle, user='', remaining=100)"));
        m.add_function(function<fn_applicable>("applicable", "(handle, user='', remaining=100)"));
        m.add_function(function<fn_retrieve>("retrieve", "(handle, user='', remaining=100)"));
        m.add_function(function<fn_store>("store", "(handle, item)"));
        m.add_function(function<fn_route>("route", "(handle, user='')"));
        m.add_function(function<fn_resolve_persona>("resolve_persona", "(handle, user='', remaining=100)"));
        m.add_function(function<fn_evaluate>("evaluate", "(handle, policy, subject=None)"));
        m.add_function(function<fn_keyed_strategies>("keyed_strategies", "(loop_key, termination_key)"));
        m.add_function(function<fn_scripted_turn>("scripted_turn", "(strategy_key, tool_keys)"));
        // The speech and voice probes are defined elsewhere but join the same module, so they must
        // be added before it is returned.
        add_tts_probes(m);
        add_voice_probes(m);
        // Hands the interpreter a reference of its own, separate from the one `m` holds.
        return Py_NewRef(m.get());
      },
      static_cast<PyObject*>(nullptr));
}
