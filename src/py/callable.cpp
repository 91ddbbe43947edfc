// The `callable` submodule: the one Python class over every native callable, the Pipeline
// builder and the combinator functions (retry, timeout, fallbacks, configuration, fan-out,
// branch, Python-backed callables).
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "callable/branch.hpp"
#include "callable/decorators.hpp"
#include "callable/fan_out.hpp"
#include "callable/fn_callable.hpp"
#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/call_context.hpp"
#include "py/callable_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/guest/py_callable.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py {
namespace {

// Wraps native callables for Python and lets scripts combine them into new ones. Arguments are
// turned into native values first, a native factory or the pipeline builder then makes a shared
// callable, and `wrap` puts it into the one Python class, so results can be fed into further
// combinators. Running one goes through run_call, either as an asyncio future or by blocking the
// calling thread, and both routes turn the outcome into a Python value or an AgentError in the
// same helper. A pipeline is a mutable builder that can be built once; after that its methods
// raise.
constexpr const char kDefaultPyLabel[] = "py_callable";

// ---------------------------------------------------------------------------------------
// Argument conversions

// The shared native callable of a `Callable` instance; TypeError without a prefix.
callable::CallablePtr callable_of(PyObject* obj) { return Borrowed<CallableHandle>(obj)->callable; }

// Parameter i as a `Callable`; a plain Python function is refused ("argument 'c': ...").
callable::CallablePtr callable_arg(const Args& a, std::size_t i) {
  try {
    // callable_of reports a wrong type without saying which argument was meant, so the error is
    // caught here and the parameter's name is put in front. The catch branch does not return to
    // the caller normally, which is why no return follows it.
    return callable_of(a[i]);
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
}

// Parameter i as a dict of key to `Callable`, in the dict's order. A non-dict names the
// parameter; a bad key or value inside an accepted dict does not.
callable::Branches branches_arg(const Args& a, std::size_t i) {
  PyObject* dict = a[i];
  if (!PyDict_Check(dict)) {
    // The error is raised only to be caught at once: this gives the usual conversion message, to
    // which the handler adds the parameter's name.
    try {
      raise_cannot_convert(dict, "PyDict");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(i);
    }
  }
  DictItems items(dict);
  callable::Branches out;
  out.reserve(static_cast<std::size_t>(items.size()));
  for (Py_ssize_t k = 0; k < items.size(); ++k) {
    // Outside any try block on purpose: an error about a key or a value inside the dict is passed
    // on without the parameter's name. The first bad entry ends the conversion and the entries
    // collected so far are dropped.
    std::string key = from_py<std::string>(items.key(k));
    out.emplace_back(std::move(key), callable_of(items.value(k)));
  }
  return out;
}

// Parameter i as a sequence of `Callable` (a str is refused although it is a sequence).
std::vector<callable::CallablePtr> callables_arg(const Args& a, std::size_t i) {
  try {
    SequenceItems items(a[i]);
    std::vector<callable::CallablePtr> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    // One item of the wrong type fails the whole list, and the error names the parameter, not the
    // item's position. An empty sequence gives an empty vector.
    for (PyObject* item : items) out.push_back(callable_of(item));
    return out;
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
}

// The input of a call: absent or None is JSON null, anything else goes through json.dumps.
json::Value input_arg(const Args& a, std::size_t i) {
  if (a.none(i)) return json::Value();
  return py_to_json(a[i]);
}

// The single way from a native callable to Python in this code. Since the factories and
// Pipeline.build end here, Python code cannot tell by class what kind of callable it holds; only
// the label may differ.
Ref wrap(callable::CallablePtr c) { return new_instance(CallableHandle{std::move(c)}); }

// Requires the GIL: the Python value of a finished call, or its AgentError raised.
Ref outcome_to_py(const Result<json::Value>& outcome) {
  // An error has to be handled before the value is read, since a failed Result holds none. Both
  // call routes use this helper, so they fail with the same exception type.
  if (!outcome) raise_error(Exc::AgentError, outcome.error());
  return json_to_py(*outcome);
}

// ---------------------------------------------------------------------------------------
// Callable

// Keeps the callable alive for the whole call; the call's own task is made before it is
// awaited so that no temporary lives inside the await expression.
Task<Result<json::Value>> run_call(callable::CallablePtr c, json::Value input, callable::CallContext ctx) {
  // `c` is a coroutine parameter and therefore lives in the coroutine frame until the call has
  // ended. Taking it by reference instead would leave the native object without an owner once the
  // caller returned.
  Task<Result<json::Value>> running = c->call(std::move(input), std::move(ctx));
  co_return co_await std::move(running);
}

// Carries the outcome as native JSON across the await and leaves the conversion to the completion,
// which runs where creating Python objects is allowed. A failed outcome is carried the same way
// and raised there.
Task<CompletionPtr> call_body(callable::CallablePtr c, json::Value input, callable::CallContext ctx) {
  Task<Result<json::Value>> running = run_call(std::move(c), std::move(input), std::move(ctx));
  Result<json::Value> outcome = co_await std::move(running);
  co_return completion([outcome = std::move(outcome)]() -> Ref { return outcome_to_py(outcome); });
}

// Shared by call and call_sync so that both accept the same arguments, by position or by keyword.
constexpr Param kCallParams[] = {opt("input"), opt("ctx")};

// Starts the call and returns its future. Input and context are converted before anything is
// spawned, so an input that cannot be turned into JSON or a bad `ctx` raises right here and not at
// the await.
Ref callable_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("call", kCallParams, args, nargs, kwnames);
  json::Value input = input_arg(a, 0);
  // Null for an absent argument is accepted and gives the default budgets. For example, {"tokens":
  // 10, "token_budget": 20} gives 20 tokens, as the second spelling is read later, and
  // {"money_usd": 0.25} gives 250000 micro-USD.
  callable::CallContext ctx = py_to_call_context(a[1]);
  // Copies the shared pointer out of the handle, so the running call does not need the Python
  // object any more.
  callable::CallablePtr c = Borrowed<CallableHandle>(self)->callable;
  return spawn_awaitable(call_body(std::move(c), std::move(input), std::move(ctx)));
}

// Blocking inside a running event loop would stall that loop, and with it any coroutine the
// callable hands back to it: refused instead of risking a deadlock.
void refuse_inside_running_loop() {
  Ref asyncio = check(PyImport_ImportModule("asyncio"));
  // Unlike asyncio.get_running_loop, which raises when there is no loop, this function returns
  // None, so no exception has to be caught and cleared. It looks at the current thread only: a
  // loop running in another thread does not block the call.
  Ref get_running = check(PyObject_GetAttrString(asyncio.get(), "_get_running_loop"));
  Ref loop = check(PyObject_CallNoArgs(get_running.get()));
  if (loop.get() != Py_None) {
    raise(PyExc_RuntimeError,
          "Callable.call_sync() cannot block inside a running event loop; use `await callable.call(...)`");
  }
}

// Does the same conversions as callable_call, in the same order, so a bad argument is reported
// even when the call would be refused because of a running loop.
Ref callable_call_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("call_sync", kCallParams, args, nargs, kwnames);
  json::Value input = input_arg(a, 0);
  callable::CallContext ctx = py_to_call_context(a[1]);
  callable::CallablePtr c = Borrowed<CallableHandle>(self)->callable;
  // Must come before run_call is created and driven: a refused call has then not started the
  // callable and has no side effects from it.
  refuse_inside_running_loop();
  // Awaits run_call directly, without the completion step that call_body adds, because this thread
  // converts the outcome itself once the wait is over.
  Result<json::Value> outcome = block_on_bindings(run_call(std::move(c), std::move(input), std::move(ctx)));
  return outcome_to_py(outcome);
}

Ref callable_label(PyObject* self) { return to_py_str(Borrowed<CallableHandle>(self)->callable->label()); }

Ref callable_repr(PyObject* self) {
  return to_py_str(
      fmt::format("Callable(label={})", text::debug_quote(Borrowed<CallableHandle>(self)->callable->label())));
}

Ref callable_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("identity", {}, args, nargs, kwnames);
  return wrap(callable::identity());
}

constexpr Param kFromCallableParams[] = {{"target"}, opt("label")};

// Shared by Callable.from_callable and lambda_: the target is neither inspected nor called.
template <const char* Name>
Ref py_callable_from_target(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Name is a template argument so that argument errors mention the function the user actually
  // called, `from_callable` or `lambda_`, although the body is shared.
  Args a(Name, kFromCallableParams, args, nargs, kwnames);
  // An absent label and an explicit None both give "py_callable"; an empty string is a label of
  // its own and is kept.
  std::string label = a.get_or<std::string>(1, kDefaultPyLabel);
  return wrap(guest::make_py_callable(std::move(label), GuestRef(a[0])));
}
// These have to be named arrays, because C++ does not accept a string literal as a template
// argument of pointer type.
constexpr const char kFromCallableName[] = "from_callable";
constexpr const char kLambdaName[] = "lambda_";

constexpr Param kKeyParam[] = {{"key"}};

Ref callable_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // Read once: a later registration under the same key does not reach this callable.
  guest::GuestTarget target = guest::require_guest_factory("callable", key, guest::KeyShown::quoted);
  // The label shows where the target came from: key "upper" gives the label "guest:upper". The
  // caller cannot choose another one here.
  return wrap(guest::make_py_callable("guest:" + key, std::move(target)));
}

// ---------------------------------------------------------------------------------------
// Pipeline

callable::Pipeline& open_builder(BorrowedMut<PipelineHandle>& p) {
  // An empty builder is the mark of a built pipeline. The returned reference points into the
  // handle, so it may be used only while `p` is alive and before the builder is reset.
  if (!p->builder) raise(PyExc_RuntimeError, "pipeline already built");
  return *p->builder;
}

constexpr Param kCParam[] = {{"c"}};

// The entry point for Python code: PipelineHandle registers no constructor slot, so a pipeline
// starts with a first stage already in place.
Ref pipeline_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("from_", kCParam, args, nargs, kwnames);
  callable::CallablePtr c = callable_arg(a, 0);
  return new_instance(PipelineHandle{callable::Pipeline::from(std::move(c))});
}

// Each method converts its arguments before it looks at the builder, so a bad argument is
// reported even on a built pipeline, and a failed call leaves an open pipeline unchanged.
Ref pipeline_then(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("then", kCParam, args, nargs, kwnames);
  callable::CallablePtr c = callable_arg(a, 0);
  BorrowedMut<PipelineHandle> p(self);
  open_builder(p).then(std::move(c));
  // Returns None and not the pipeline, so stages are added in separate statements:
  // p.then(a).then(b) fails on the second call.
  return Ref::borrow(Py_None);
}

constexpr Param kAssignParams[] = {{"key"}, {"c"}};

Ref pipeline_assign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("assign", kAssignParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  callable::CallablePtr c = callable_arg(a, 1);
  // The mutable borrow starts only after both conversions are done, so it is not held while they
  // run.
  BorrowedMut<PipelineHandle> p(self);
  open_builder(p).assign(std::move(key), std::move(c));
  return Ref::borrow(Py_None);
}

constexpr Param kBranchesParam[] = {{"branches"}};

Ref pipeline_fan_out_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("fan_out_with", kBranchesParam, args, nargs, kwnames);
  // The whole dict is converted before the builder is touched; if its third value is not a
  // `Callable`, none of the branches is added.
  callable::Branches branches = branches_arg(a, 0);
  BorrowedMut<PipelineHandle> p(self);
  open_builder(p).fan_out_with(std::move(branches));
  return Ref::borrow(Py_None);
}

Ref pipeline_passthrough(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("passthrough", {}, args, nargs, kwnames);
  BorrowedMut<PipelineHandle> p(self);
  open_builder(p).passthrough();
  return Ref::borrow(Py_None);
}

Ref pipeline_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("build", {}, args, nargs, kwnames);
  BorrowedMut<PipelineHandle> p(self);
  // The builder must be used before it is reset, and the result is held in its own pointer, so
  // clearing the builder does not affect the callable.
  callable::CallablePtr built = open_builder(p).build();
  // Closes the pipeline: a second build, or any later attempt to add a stage, now ends in
  // "pipeline already built".
  p->builder.reset();
  return wrap(std::move(built));
}

// ---------------------------------------------------------------------------------------
// Module functions

constexpr Param kRetryParams[] = {
    {"inner"}, opt("max_attempts"), opt("initial_backoff_ms"), opt("backoff_multiplier"), opt("max_backoff_ms")};

Ref fn_with_retry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("with_retry_", kRetryParams, args, nargs, kwnames);
  callable::CallablePtr inner = callable_arg(a, 0);
  callable::RetrySettings settings;
  // The fallback values here are the ones that count; the signature string in build_callable only
  // displays them, so change both together. None selects the default just as leaving the argument
  // out does.
  settings.max_attempts = a.get_or<std::uint32_t>(1, 3);
  settings.initial_backoff_ms = a.get_or<std::uint64_t>(2, 50);
  settings.backoff_multiplier = a.get_or<float>(3, 2.0f);
  settings.max_backoff_ms = a.get_or<std::uint64_t>(4, 5000);
  return wrap(callable::with_retry(std::move(inner), settings));
}

constexpr Param kTimeoutParams[] = {{"inner"}, {"milliseconds"}};

Ref fn_with_timeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("with_timeout_", kTimeoutParams, args, nargs, kwnames);
  callable::CallablePtr inner = callable_arg(a, 0);
  // Required, unlike the settings of with_retry_: there is no default time limit to fall back on.
  std::uint64_t ms = a.get<std::uint64_t>(1);
  return wrap(callable::with_timeout(std::move(inner), ms));
}

constexpr Param kFallbacksParams[] = {{"primary"}, {"alternates"}};

Ref fn_with_fallbacks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("with_fallbacks_", kFallbacksParams, args, nargs, kwnames);
  callable::CallablePtr primary = callable_arg(a, 0);
  // The order of the sequence is kept, and it is the order in which the alternates are meant to be
  // tried. An empty sequence is accepted here and passed on as an empty vector.
  std::vector<callable::CallablePtr> alternates = callables_arg(a, 1);
  return wrap(callable::with_fallbacks(std::move(primary), std::move(alternates)));
}

constexpr Param kConfigParams[] = {{"inner"}, opt("run_name"), opt("tags"), opt("metadata")};

Ref fn_with_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("with_config_", kConfigParams, args, nargs, kwnames);
  callable::CallablePtr inner = callable_arg(a, 0);
  callable::RunConfig config;
  config.run_name = a.get_opt<std::string>(1);
  // Absent or None leaves the field as RunConfig initializes it, while an empty list replaces it
  // with an empty one.
  if (auto tags = a.get_opt<std::vector<std::string>>(2)) config.tags = std::move(*tags);
  if (!a.none(3)) {
    // The check is made on the converted JSON, not on the Python object: [1] becomes an array and
    // gets the ValueError, {} becomes an object and is accepted. A value that cannot be converted
    // fails earlier, with the converter's own error.
    json::Value metadata = py_to_json(a[3]);
    if (!metadata.is_object()) raise(PyExc_ValueError, "with_config(metadata=...) must be a dict or None");
    config.metadata = std::move(metadata);
  }
  return wrap(callable::with_config(std::move(inner), std::move(config)));
}

Ref fn_fan_out(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("fan_out_", kBranchesParam, args, nargs, kwnames);
  // Reads the dict through the same helper and parameter table as Pipeline.fan_out_with, so both
  // report a bad argument in the same words.
  return wrap(callable::fan_out(branches_arg(a, 0)));
}

constexpr Param kBranchParams[] = {{"predicate"}, {"if_true"}, {"if_false"}};

Ref fn_branch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("branch_", kBranchParams, args, nargs, kwnames);
  // Takes hold of the predicate before the two branches are checked. Unlike them, it is a plain
  // Python object and need not be a `Callable` instance.
  GuestRef predicate(a[0]);
  callable::CallablePtr if_true = callable_arg(a, 1);
  callable::CallablePtr if_false = callable_arg(a, 2);
  return wrap(callable::branch(guest::make_py_predicate(std::move(predicate)), std::move(if_true),
                               std::move(if_false)));
}

Ref fn_passthrough(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("passthrough", {}, args, nargs, kwnames);
  // The same native factory as Callable.identity; only the function name used in argument errors
  // differs.
  return wrap(callable::identity());
}

}  // namespace

// Registers no constructor slot: instances come from the static methods, the module functions,
// Pipeline.build and other native code that fills in the handle.
ClassSpec ClassTraits<CallableHandle>::spec() {
  ClassSpec s;
  s.name = "Callable";
  s.submodule = "callable";
  s.doc =
      "Universal handle over a shared native callable.\n\n"
      "Python sees this one class, whatever sits behind it: a pipeline, a decorator\n"
      "(retry, timeout, fallbacks, config), an adapter over a Python function, or a\n"
      "runtime such as a harness or a retriever. Every call dispatches through it.";
  s.frozen = false;
  // The signature strings are for display and introspection. Parsing follows the Param tables, so
  // a new or renamed parameter has to be changed in both places.
  s.methods = {
      method<callable_call>("call", "($self, input=None, ctx=None)",
                            "`await callable.call(input, ctx)` — invoke the underlying\n"
                            "callable. `input` is any JSON-serialisable Python value; `ctx`\n"
                            "is an optional dict (`agent_id`, `tokens`, `time_ms`,\n"
                            "`money_usd`, `iterations`, `trace`)."),
      method<callable_call_sync>("call_sync", "($self, input=None, ctx=None)",
                                 "Convenience: synchronously block on `call`, mostly for\n"
                                 "scripting / REPL use."),
      static_method<callable_identity>("identity", "()", "Identity passthrough: useful as a starting Pipeline node."),
      static_method<py_callable_from_target<kFromCallableName>>(
          "from_callable", "(target, label=None)",
          "Wrap a Python target as a `Callable`. Meant for a regular function, an\n"
          "`async def` function, an instance with an `invoke(input, ctx)` or\n"
          "`__call__(input, ctx)` method, or a class whose zero-argument constructor\n"
          "produces such an instance. The label defaults to \"py_callable\"."),
      static_method<callable_from_factory>("from_factory", "(key)",
                                           "Build a `PyCallable` from a target registered earlier in the guest\n"
                                           "registry with `register_callable_factory(key, target)`."),
  };
  s.getters = {getter<callable_label>("label",
                                      "Free-form label used by telemetry: the label of the native callable.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<callable_repr>)}};
  return s;
}

// `from_` carries an underscore because `from` is a Python keyword and could not be written as a
// method name after a dot.
ClassSpec ClassTraits<PipelineHandle>::spec() {
  ClassSpec s;
  s.name = "Pipeline";
  s.submodule = "callable";
  s.frozen = false;
  s.methods = {
      method<pipeline_then>("then", "($self, c)", "`pipeline.then(c)` — chain another stage."),
      method<pipeline_assign>("assign", "($self, key, c)",
                              "`pipeline.assign(key, c)` — augment the current value-as-object\n"
                              "with the result of `c` under `key`."),
      method<pipeline_fan_out_with>("fan_out_with", "($self, branches)",
                                    "`pipeline.fan_out_with(branches)` — chain a fan-out over a dict of\n"
                                    "key to `Callable`."),
      method<pipeline_passthrough>("passthrough", "($self)", "`pipeline.passthrough()` — chain an identity stage."),
      method<pipeline_build>("build", "($self)", "`pipeline.build() -> Callable` — freeze the pipeline."),
      static_method<pipeline_from>("from_", "(c)", "`Pipeline.from(c)` — seed a pipeline with the first stage."),
  };
  return s;
}

void build_callable(Module& parent) {
  Module m = Module::create("callable");
  m.add_class<CallableHandle>();
  m.add_class<PipelineHandle>();
  m.add_function(function<fn_with_retry>(
      "with_retry_", "(inner, max_attempts=3, initial_backoff_ms=50, backoff_multiplier=2.0, max_backoff_ms=5000)",
      "Retry `inner` up to `max_attempts` times, sleeping an exponentially growing\n"
      "backoff between attempts."));
  m.add_function(function<fn_with_timeout>("with_timeout_", "(inner, milliseconds)",
                                           "Fail a call of `inner` that takes longer than `milliseconds`."));
  m.add_function(function<fn_with_fallbacks>("with_fallbacks_", "(primary, alternates)",
                                             "Try `primary`, then each of `alternates` in order, until one succeeds."));
  m.add_function(function<fn_with_config>("with_config_", "(inner, run_name=None, tags=None, metadata=None)",
                                          "Run `inner` with the run name and tags appended to the trace."));
  m.add_function(function<fn_fan_out>("fan_out_", "(branches)",
                                      "Run every callable of a dict concurrently and collect their results\n"
                                      "under their keys."));
  m.add_function(function<fn_branch>("branch_", "(predicate, if_true, if_false)",
                                     "Branch on a Python predicate. The predicate is called with the\n"
                                     "JSON-decoded input and must return a truthy/falsy value."));
  // Reserved word again: `lambda` could not be used as an attribute name in Python source, so this
  // function stays out of the alias list below.
  m.add_function(function<py_callable_from_target<kLambdaName>>(
      "lambda_", "(target, label=None)",
      "Free-function alias: equivalent to `Callable.from_callable(py_fn)`."));
  m.add_function(function<fn_passthrough>("passthrough", "()",
                                          "`passthrough()` — convenience for an identity callable."));
  // The same function objects again under the names without the trailing underscore.
  for (const char* name : {"with_retry_", "with_timeout_", "with_fallbacks_", "with_config_", "fan_out_", "branch_"}) {
    // Looks up the function registered above, so the list of names must match those registrations
    // exactly and this loop must run after them.
    Ref fn = m.find_attr(name);
    // Reached if a name in the list has no registration; building the submodule then fails loudly
    // instead of leaving out an alias.
    if (!fn) raise(PyExc_AttributeError, fmt::format("callable submodule lost `{}`", name));
    std::string plain(name);
    // Drops exactly one character, so "with_retry_" becomes "with_retry". A listed name that does
    // not end in an underscore would lose a real letter.
    plain.pop_back();
    m.add(plain.c_str(), std::move(fn));
  }
  // The parent gets the submodule only once the classes, functions and aliases are in place; an
  // exception before this point leaves it unattached.
  parent.attach(m);
}

}  // namespace kelvo::py
