// The `workflow` submodule: step kinds, the runner built from a dict-shaped spec, and the two
// process-wide registries that spec names its Python callables and predicates from.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/made_once.hpp"
#include "py/frame/method.hpp"
#include "py/guest/workflow_adapters.hpp"
#include "workflow/runner.hpp"

namespace kelvo::py {
namespace {

// A step kind as Python sees it: one of the six names.
struct StepKindValue {
  // Holds a valid name by construction: step_kind_new checks its text with parse_step_kind, and
  // step_kind_make takes it from step_kind_name. Equality and hash rest on this one field.
  std::string name;
  friend bool operator==(const StepKindValue&, const StepKindValue&) = default;
};

// Shared because a started run and its frame hold the runner too, and may outlast the Python
// object.
struct WorkflowRunnerHandle {
  std::shared_ptr<workflow::WorkflowRunner> runner;
};

}  // namespace

template <>
struct ClassTraits<StepKindValue> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<WorkflowRunnerHandle> {
  static ClassSpec spec();
};

namespace {

// ---------------------------------------------------------------------------------------
// Registries

// Key → handle. Readers take the whole map as one immutable snapshot, so a spec is parsed
// against one state of the registry without any lock held while Python code runs;
// writers publish a new map. Replaced handles are released after the lock.
template <class Handle>
class Registry {
 public:
  using Map = std::map<std::string, Handle>;

  // The lock covers just the copying of a pointer. The map behind it is not modified once
  // published, so the caller can read it for as long as it likes while writers move on.
  std::shared_ptr<const Map> snapshot() const {
    std::lock_guard lock(m_);
    return map_;
  }
  // Registering an existing key replaces its handle, so the last registration wins. Snapshots
  // taken earlier still hold the old one.
  void put(std::string key, Handle handle) {
    // Declared outside the locked block so that the old map dies after the mutex is released. Its
    // handles can own Python objects, whose destructors may run code that registers again; with
    // this non-recursive mutex held, that would deadlock.
    std::shared_ptr<const Map> replaced;
    {
      std::lock_guard lock(m_);
      // The copy is made under the same lock as the exchange. Copying before locking would let two
      // simultaneous writers start from the same map, and the later one would discard the other's
      // entry.
      auto next = std::make_shared<Map>(*map_);
      (*next)[std::move(key)] = std::move(handle);
      replaced = std::exchange(map_, std::move(next));
    }
  }
  // The number of entries removed.
  std::size_t clear() {
    // Outside the lock for the same reason as in put: dropping the handles may run Python code.
    std::shared_ptr<const Map> removed;
    {
      std::lock_guard lock(m_);
      removed = std::exchange(map_, std::make_shared<const Map>());
    }
    // Counted on the map that was taken out, so the number is exact even if another thread
    // registers something straight after the exchange. A second clear in a row returns 0.
    return removed->size();
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const Map> map_ = std::make_shared<const Map>();
};

Registry<callable::CallablePtr>& callables() {
  // Deliberately not deleted: destroying it at exit would release Python objects after the
  // interpreter may have shut down. The language makes the first initialization of a local static
  // thread-safe.
  static auto* r = new Registry<callable::CallablePtr>();  // lives until exit, like its targets
  return *r;
}
Registry<workflow::PredicatePtr>& predicates() {
  static auto* r = new Registry<workflow::PredicatePtr>();
  return *r;
}

constexpr Param kRegisterParams[] = {{"key"}, {"target"}};

Ref register_workflow_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("register_workflow_callable", kRegisterParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The handle is built before the registry is touched, so a target that is refused leaves an
  // earlier registration of the key in place. The key is also passed in here, so it must not be
  // moved until the next line.
  callable::CallablePtr handle = guest::make_workflow_callable(key, GuestRef(a[1]));
  callables().put(std::move(key), std::move(handle));
  return Ref::borrow(Py_None);
}

Ref register_workflow_predicate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("register_workflow_predicate", kRegisterParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // Same order as for callables, but the adapter is not given the key. Callables and predicates
  // have separate registries, so one key may be used in both.
  workflow::PredicatePtr handle = guest::make_workflow_predicate(GuestRef(a[1]));
  predicates().put(std::move(key), std::move(handle));
  return Ref::borrow(Py_None);
}

Ref clear_workflow_registries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("clear_workflow_registries", {}, args, nargs, kwnames);
  // The registries are emptied one after the other, each under its own lock. Three callables and
  // two predicates give 5, and a key present in both counts twice.
  std::size_t removed = callables().clear();
  removed += predicates().clear();
  return to_py(static_cast<std::uint64_t>(removed));
}

// ---------------------------------------------------------------------------------------
// StepKind

constexpr Param kNameParam[] = {{"name"}};

PyObject* step_kind_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("StepKind", kNameParam, args, kwargs);
  std::string name = a.get<std::string>(0);
  // Checked at construction so that the other functions can rely on the name. The message quotes
  // the text in debug form, which makes blanks and control characters visible.
  if (!workflow::parse_step_kind(name)) raise(PyExc_ValueError, "unknown step kind: " + text::debug_quote(name));
  return new_instance_of(type, StepKindValue{std::move(name)});
}

// The kind is a template argument because the method table takes a function with a fixed
// signature. The name stored is the one parse_step_kind's counterpart gives, whatever the Python
// method is called.
template <workflow::StepKind Kind>
Ref step_kind_make(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(workflow::step_kind_name(Kind).data(), {}, args, nargs, kwnames);
  return new_instance(StepKindValue{std::string(workflow::step_kind_name(Kind))});
}

// Read without a Borrowed guard, unlike the runner handle: the class is declared frozen and its
// name does not change after construction. Making it mutable would call for a guard here and in
// the repr and hash.
Ref step_kind_name_get(PyObject* self) { return to_py_str(unchecked_value<StepKindValue>(self).name); }
Ref step_kind_repr(PyObject* self) {
  return to_py_str(fmt::format("StepKind({})", text::debug_quote(unchecked_value<StepKindValue>(self).name)));
}
// Built from the same field that equality compares, so equal kinds hash alike, as sets and dicts
// require. Python reserves -1 as the error result of a hash function, hence the adjustment before
// returning.
Py_hash_t step_kind_hash(PyObject* self) {
  return static_cast<Py_hash_t>(hash::python_hash_adjust(hash::str_hash(unchecked_value<StepKindValue>(self).name)));
}

// ---------------------------------------------------------------------------------------
// WorkflowRunner.from_dict

// The value under `key`, borrowed, or null when absent (no error pending).
PyObject* lookup(PyObject* dict, const char* key) {
  Ref k = to_py_str(key);
  // This variant reports errors raised by a key's hash or comparison, where PyDict_GetItem would
  // swallow them.
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  // Null has two meanings, absent or failed; the pending error tells them apart. Without this test
  // a failed comparison would be taken for a missing key.
  if (v == nullptr && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

// The caller supplies the message for an absent key, which raises KeyError. A key that is present
// with None or another non-string counts as present and fails in the conversion instead.
std::string required_text(PyObject* dict, const char* key, const std::string& missing) {
  PyObject* v = lookup(dict, key);
  if (v == nullptr) raise(PyExc_KeyError, missing);
  return from_py<std::string>(v);
}

using CallableMap = Registry<callable::CallablePtr>::Map;
using PredicateMap = Registry<workflow::PredicatePtr>::Map;

// Turns one step dict into a native step. Keys are resolved against the two maps passed in, not
// the live registries, so the steps of one spec agree with one another. Entries it does not look
// up are ignored.
workflow::Step read_step(const std::string& id, PyObject* value, const CallableMap& known_callables,
                         const PredicateMap& known_predicates) {
  const std::string quoted = text::debug_quote(id);
  if (!PyDict_Check(value)) raise(PyExc_ValueError, fmt::format("workflow spec: step {} must map to a dict", quoted));
  std::string kind = required_text(value, "kind", fmt::format("workflow spec: step {} missing 'kind'", quoted));
  if (kind == "invoke") {
    std::string key = required_text(value, "callable_key",
                                    fmt::format("workflow spec: invoke step {} missing 'callable_key'", quoted));
    auto found = known_callables.find(key);
    if (found == known_callables.end()) {
      raise(PyExc_KeyError, fmt::format("no workflow callable registered with key {}", text::debug_quote(key)));
    }
    // Copies the shared handle into the step, which is why clearing the registries later does not
    // affect a runner already built.
    return workflow::Invoke{found->second};
  }
  if (kind == "branch") {
    auto missing = [&](const char* k) { return fmt::format("workflow spec: branch step {} missing '{}'", quoted, k); };
    // The three fields are read before the registry is searched, so a step that lacks 'if_false'
    // is reported as such even when its predicate key is unknown too.
    std::string key = required_text(value, "predicate_key", missing("predicate_key"));
    std::string if_true = required_text(value, "if_true", missing("if_true"));
    std::string if_false = required_text(value, "if_false", missing("if_false"));
    auto found = known_predicates.find(key);
    if (found == known_predicates.end()) {
      raise(PyExc_KeyError, fmt::format("no workflow predicate registered with key {}", text::debug_quote(key)));
    }
    // The two target ids are not compared with the known steps here, as a target may stand later
    // in the dict than the branch that names it.
    return workflow::Branch{found->second, std::move(if_true), std::move(if_false)};
  }
  // Known kinds without support get their own message, so a user can tell them from a misspelt
  // one. Supporting one means handling it above this test.
  if (kind == "map" || kind == "loop" || kind == "human" || kind == "parallel") {
    raise(PyExc_ValueError,
          fmt::format("step kind {} not yet supported in Python wrapper (Phase C v0)", text::debug_quote(kind)));
  }
  raise(PyExc_ValueError, fmt::format("unknown step kind {}", text::debug_quote(kind)));
}

void read_edges(PyObject* edges, workflow::Workflow& wf) {
  if (!PyList_Check(edges)) raise(PyExc_ValueError, "workflow spec: 'edges' must be a list of [from, to] pairs");
  // The size is read again on each pass because converting an element can run Python code that
  // shortens the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(edges); ++i) {
    PyObject* edge = PyList_GET_ITEM(edges, i);
    // Lists are required at both levels: [["a", "b"], ["b", "c"]] adds a to b and b to c, while a
    // tuple in place of a pair is refused.
    if (!PyList_Check(edge)) raise(PyExc_ValueError, "workflow spec: each edge must be a [from, to] pair");
    if (PyList_GET_SIZE(edge) != 2) {
      raise(PyExc_ValueError, "workflow spec: each edge must be a 2-element [from, to] pair");
    }
    // Held while converting: the elements are borrowed from a list Python code could change.
    Ref from_obj = Ref::borrow(PyList_GET_ITEM(edge, 0));
    Ref to_obj = Ref::borrow(PyList_GET_ITEM(edge, 1));
    std::string from = from_py<std::string>(from_obj.get());
    std::string to = from_py<std::string>(to_obj.get());
    wf.add_edge(std::move(from), std::move(to));
  }
}

constexpr Param kSpecParam[] = {{"spec"}};

Ref runner_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("from_dict", kSpecParam, args, nargs, kwnames);
  PyObject* spec = a[0];
  if (!PyDict_Check(spec)) {
    // The TypeError is raised and caught at once so that it can be prefixed with the argument it
    // concerns, index 0 being spec. That call has to leave by throwing, since the code below takes
    // spec to be a dict.
    try {
      raise_cannot_convert(spec, "PyDict");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(0);
    }
  }
  std::string id = required_text(spec, "id", "workflow spec: missing 'id'");
  std::string entry = required_text(spec, "entry", "workflow spec: missing 'entry'");
  PyObject* steps = lookup(spec, "steps");
  if (steps == nullptr) raise(PyExc_KeyError, "workflow spec: missing 'steps'");
  if (!PyDict_Check(steps)) raise(PyExc_ValueError, "workflow spec: 'steps' must be a dict");
  // lookup returns a borrowed pointer, and the next lookup may run a key's __eq__, which could
  // remove 'steps' from the spec. Holding a reference keeps the dict alive through the loop.
  Ref steps_ref = Ref::borrow(steps);
  PyObject* edges = lookup(spec, "edges");
  // An absent 'edges' leaves this empty and the step is skipped below. An explicit None is
  // present, so it reaches read_edges and is refused as not being a list.
  Ref edges_ref = edges ? Ref::borrow(edges) : Ref();

  workflow::Workflow wf(std::move(entry));
  // One state of both registries for the whole spec; later registrations reach no runner
  // built from it.
  std::shared_ptr<const CallableMap> known_callables = callables().snapshot();
  std::shared_ptr<const PredicateMap> known_predicates = predicates().snapshot();
  // A step's lookups may call a key's __eq__, which may change the dict of steps.
  DictItems items(steps);
  for (Py_ssize_t k = 0; k < items.size(); ++k) {
    std::string step_id = from_py<std::string>(items.key(k));
    // The id has to be read here before it is moved into add_step on the next line.
    workflow::Step step = read_step(step_id, items.value(k), *known_callables, *known_predicates);
    wf.add_step(std::move(step_id), std::move(step));
  }
  if (edges_ref) read_edges(edges_ref.get(), wf);
  // The runner is made last, so an error anywhere in the spec raises without leaving a partly
  // built one.
  return new_instance(WorkflowRunnerHandle{std::make_shared<workflow::WorkflowRunner>(std::move(id), std::move(wf))});
}

// ---------------------------------------------------------------------------------------
// WorkflowRunner.run

// The run a call is made inside: a run's steps, and whatever they start, run in copies of the
// contextvars context its run() was called in, where a variable of ours names the run. The
// variable is reachable from Python (iterating a context lists it): anything but our capsule
// found there counts as no run.
using FramePtr = std::shared_ptr<const workflow::RunFrame>;
// The name is the capsule's type check: creation, validity test and pointer access must pass the
// same text. A capsule keeps the pointer and not a copy, so the string needs static lifetime.
constexpr char kFrameCapsule[] = "kelvo_agents.workflow.run";

PyObject* run_variable() {
  static PyObject* var = nullptr;
  // A context variable is identified by the object, not by its name. A second one would not see
  // values set through the first, hence one shared by the whole process. It has no default, so an
  // unset variable yields null.
  PyObject* made = made_once(var, [] { return PyContextVar_New("kelvo_agents_workflow_run", nullptr); });
  if (made == nullptr) rethrow_pending();
  return made;
}

FramePtr enclosing_run() {
  PyObject* value = nullptr;
  check_status(PyContextVar_Get(run_variable(), nullptr, &value));
  Ref held = Ref::steal(value);
  // Covers an unset variable as well as a foreign value. The validity test must come before the
  // cast below, which trusts the pointer's type.
  if (!held || !PyCapsule_IsValid(held.get(), kFrameCapsule)) return nullptr;
  // Copies the shared pointer, so the frame stays alive after this reference to the capsule is
  // dropped.
  return *static_cast<FramePtr*>(PyCapsule_GetPointer(held.get(), kFrameCapsule));
}

// Runs when the last reference to the capsule goes, for instance with the last context that holds
// it. It drops one share of the frame; runs that hold others keep it alive.
void drop_frame(PyObject* capsule) { delete static_cast<FramePtr*>(PyCapsule_GetPointer(capsule, kFrameCapsule)); }

// Calls `start` in a copy of the current context in which the run variable names `frame`;
// what `start` captures of the context (spawn_awaitable takes a copy) names it too.
template <class Start>
Ref start_inside(const FramePtr& frame, Start start) {
  // The capsule stores a raw pointer, so the shared pointer is put on the heap. Until the capsule
  // exists nothing else owns it, which is why the failure path deletes it by hand.
  auto* slot = new FramePtr(frame);
  Ref capsule = Ref::steal(PyCapsule_New(slot, kFrameCapsule, &drop_frame));
  if (!capsule) {
    delete slot;
    rethrow_pending();
  }
  Ref context = check(PyContext_CopyCurrent());
  check_status(PyContext_Enter(context.get()));
  // Leaves the context on exceptions too; otherwise the thread would stay in the copy. It is set
  // up after Enter has succeeded, so a failed Enter is not followed by an Exit.
  struct Leave {
    PyObject* context;
    ~Leave() { (void)PyContext_Exit(context); }
  } leave{context.get()};
  // The token is not used to reset the variable: the value is set in the copy, and leaving that
  // copy restores the caller's view.
  Ref token = check(PyContextVar_Set(run_variable(), capsule.get()));
  return start();
}

// Everything is taken by value, because the coroutine outlives the call to run(). It works on
// native values alone; raising WorkflowError and converting the result to Python wait for the
// completion.
Task<CompletionPtr> run_body(std::shared_ptr<workflow::WorkflowRunner> runner, json::Value input, FramePtr frame) {
  Task<Result<json::Value>> running =
      workflow::run_workflow_dag(std::move(runner), std::move(input), std::move(frame));
  Result<json::Value> outcome = co_await std::move(running);
  co_return completion([outcome = std::move(outcome)]() -> Ref {
    if (!outcome) raise_error(Exc::WorkflowError, outcome.error());
    return json_to_py(*outcome);
  });
}

constexpr Param kInputParam[] = {{"input"}};

Ref runner_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("run", kInputParam, args, nargs, kwnames);
  // Converted at once, so input that is not JSON-serializable raises from run() itself, and later
  // changes to the Python object do not reach the run.
  json::Value input = py_to_json(a[0]);
  std::shared_ptr<workflow::WorkflowRunner> runner = Borrowed<WorkflowRunnerHandle>(self)->runner;
  // Takes copies of runner and input, so it must be built before the lambda below moves them away.
  // enclosing_run reads the caller's context: when a step of run A calls run() on B, B's frame is
  // given A's frame.
  auto frame = std::make_shared<const workflow::RunFrame>(runner, input, enclosing_run());
  // start_inside calls the lambda before it returns, so capturing locals by reference is sound.
  // spawn_awaitable must be called inside it, as that is when the context naming this frame is
  // copied.
  return start_inside(frame, [&] { return spawn_awaitable(run_body(std::move(runner), std::move(input), frame)); });
}

}  // namespace

ClassSpec ClassTraits<StepKindValue>::spec() {
  using workflow::StepKind;
  ClassSpec s;
  s.name = "StepKind";
  s.submodule = "workflow";
  s.text_signature = "(name)";
  s.frozen = true;
  s.methods = {static_method<step_kind_make<StepKind::Invoke>>("invoke", "()"),
               static_method<step_kind_make<StepKind::Branch>>("branch", "()"),
               static_method<step_kind_make<StepKind::Parallel>>("parallel", "()"),
               static_method<step_kind_make<StepKind::Loop>>("loop_", "()"),
               static_method<step_kind_make<StepKind::Map>>("map", "()"),
               static_method<step_kind_make<StepKind::Human>>("human", "()")};
  s.getters = {getter<step_kind_name_get>("name")};
  // Comparison and hash are set as a pair: a Python type that defines comparison without a hash
  // slot becomes unhashable.
  s.slots = {{Py_tp_new, slot(&new_trampoline<step_kind_new>)},
             {Py_tp_repr, slot(&unary_trampoline<step_kind_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<StepKindValue>>)},
             {Py_tp_hash, slot(&hash_trampoline<step_kind_hash>)}};
  return s;
}

ClassSpec ClassTraits<WorkflowRunnerHandle>::spec() {
  ClassSpec s;
  s.name = "WorkflowRunner";
  s.submodule = "workflow";
  s.frozen = false;
  // No Py_tp_new slot is given; from_dict is the route to an instance, so a runner has been
  // through the spec checks.
  s.methods = {
      method<runner_run>("run", "($self, input)",
                         "Run the workflow with a JSON-serializable input. Returns a\n"
                         "Python awaitable that resolves to the final step output (also\n"
                         "JSON-serializable)."),
      static_method<runner_from_dict>(
          "from_dict", "(spec)",
          "Build a workflow from a Python dict-shaped DAG description.\n\n"
          "`spec` holds \"id\" (str, the workflow id), \"entry\" (str, the first step),\n"
          "\"steps\" (a dict of step id to step dict) and optionally \"edges\" (a list of\n"
          "[from, to] pairs of step ids). A step dict has a \"kind\": \"invoke\" steps\n"
          "name a callable registered with `register_workflow_callable` under\n"
          "\"callable_key\"; \"branch\" steps name a predicate registered with\n"
          "`register_workflow_predicate` under \"predicate_key\" and the step ids\n"
          "\"if_true\" and \"if_false\". Keys are resolved now: later registrations do\n"
          "not change the runner.\n\n"
          "`parallel` / `loop` / `map` / `human` step kinds raise\n"
          "`ValueError` for now."),
  };
  return s;
}

// The registration functions and from_dict share the process-wide registries, so callables and
// predicates must be registered before the spec that names them is read. Attaching comes last,
// once the submodule is complete.
void build_workflow(Module& parent) {
  Module m = Module::create("workflow");
  m.add_class<StepKindValue>();
  m.add_class<WorkflowRunnerHandle>();
  m.add_function(function<register_workflow_callable>(
      "register_workflow_callable", "(key, target)",
      "Register `target` as the workflow callable `key`: an object with\n"
      "`call(input, ctx)`, or a zero-argument factory that makes one per call."));
  m.add_function(function<register_workflow_predicate>(
      "register_workflow_predicate", "(key, target)",
      "Register `target` as the workflow predicate `key`: an object with\n"
      "`evaluate(value)`, or a callable taking the value; it must return a bool."));
  m.add_function(function<clear_workflow_registries>(
      "clear_workflow_registries", "()",
      "Empty both workflow registries; returns how many entries they held.\n"
      "Runners already built keep what they resolved."));
  parent.attach(m);
}

}  // namespace kelvo::py
