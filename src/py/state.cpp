// The `state` submodule: checkpoint keys, metadata and snapshots as Python values, the
// reducer markers, and the checkpointer handles.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "state/checkpoint.hpp"

namespace kelvo::py {
namespace {

// Holds the store through the base type, so whatever engine is behind it is hidden from Python.
// Its class spec gives no constructor slot; fn_in_memory_checkpointer below makes instances.
struct CheckpointerHandle {
  std::shared_ptr<state::Checkpointer> checkpointer;
};
// Keeps the concrete type because len() and is_empty() are called through it. It is a separate
// Python class from CheckpointerHandle, and nothing here turns one into the other.
struct InMemoryCheckpointerHandle {
  std::shared_ptr<state::InMemoryCheckpointer> store;
};

// The reducer markers name merge rules that nothing here applies; each instance holds a
// reference to one shared empty value.
struct ReducerMark {};
// N does two jobs. It makes each marker a distinct C++ type, and so a distinct Python class, and
// it is the index into kNames in spec(). Reducer<3>, for instance, is registered as MergeMap, so
// renumbering an alias without moving its name would rename the Python class.
template <int N>
struct Reducer {
  std::shared_ptr<const ReducerMark> mark;
};
using LastWriteWins = Reducer<0>;
using AppendList = Reducer<1>;
using AppendMessages = Reducer<2>;
using MergeMap = Reducer<3>;
using MaxByTimestamp = Reducer<4>;

}  // namespace

// C++ requires an explicit specialization to be declared before the first use that would
// instantiate it, so these declarations stand ahead of the functions that create and borrow the
// values. The definitions can wait until the getters and trampolines they list exist.
template <>
struct ClassTraits<state::CheckpointKey> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<state::CheckpointMeta> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<state::Snapshot> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<CheckpointerHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<InMemoryCheckpointerHandle> {
  static ClassSpec spec();
};
// One partial specialization serves all five markers. It precedes reducer_new and reducer_repr,
// which read the class name from spec().
template <int N>
struct ClassTraits<Reducer<N>> {
  static ClassSpec spec();
};

namespace {

// ---------------------------------------------------------------------------------------
// CheckpointKey

constexpr Param kKeyParams[] = {{"workflow_id"}, {"run_id"}, {"super_step"}};

// The three parameters are all required. The indexes follow the order of kKeyParams; workflow_id
// and run_id are both strings, so swapping them would still compile and would silently build the
// wrong key.
PyObject* key_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CheckpointKey", kKeyParams, args, kwargs);
  state::CheckpointKey key;
  key.workflow_id = a.get<std::string>(0);
  key.run_id = a.get<std::string>(1);
  key.super_step = a.get<std::uint64_t>(2);
  return new_instance_of(type, std::move(key));
}
Ref key_workflow(PyObject* self) { return to_py_str(Borrowed<state::CheckpointKey>(self)->workflow_id); }
Ref key_run(PyObject* self) { return to_py_str(Borrowed<state::CheckpointKey>(self)->run_id); }
Ref key_step(PyObject* self) { return to_py(Borrowed<state::CheckpointKey>(self)->super_step); }

// Leaves the parenthesis open so that callers can append fields. For step 3 the text ends in
// "super_step=3"; key_repr and snapshot_repr then add ")", while meta_repr adds ", ts=...)" first.
// A new caller must close it too.
std::string key_text(const char* name, const state::CheckpointKey& k) {
  return fmt::format("{}(workflow={}, run={}, super_step={}", name, text::debug_quote(k.workflow_id),
                     text::debug_quote(k.run_id), k.super_step);
}
Ref key_repr(PyObject* self) { return to_py_str(key_text("CheckpointKey", *Borrowed<state::CheckpointKey>(self)) + ")"); }

// ---------------------------------------------------------------------------------------
// CheckpointMeta

Ref meta_workflow(PyObject* self) { return to_py_str(Borrowed<state::CheckpointMeta>(self)->workflow_id); }
Ref meta_run(PyObject* self) { return to_py_str(Borrowed<state::CheckpointMeta>(self)->run_id); }
Ref meta_step(PyObject* self) { return to_py(Borrowed<state::CheckpointMeta>(self)->super_step); }
Ref meta_ts(PyObject* self) { return to_py(Borrowed<state::CheckpointMeta>(self)->timestamp_ms); }
// Copies the three identifying fields into a temporary key so that key_text can be shared. With
// super_step 3 and timestamp_ms 1700 the text ends in "super_step=3, ts=1700)".
Ref meta_repr(PyObject* self) {
  Borrowed<state::CheckpointMeta> m(self);
  state::CheckpointKey k{m->workflow_id, m->run_id, m->super_step};
  return to_py_str(fmt::format("{}, ts={})", key_text("CheckpointMeta", k), m->timestamp_ms));
}

// ---------------------------------------------------------------------------------------
// Snapshot

Ref snapshot_key(PyObject* self) { return new_instance(Borrowed<state::Snapshot>(self)->key); }
Ref snapshot_label(PyObject* self) { return to_py_str(Borrowed<state::Snapshot>(self)->label); }
Ref snapshot_ts(PyObject* self) { return to_py(Borrowed<state::Snapshot>(self)->timestamp_ms); }
// Builds a fresh object on each call by copying every entry, so changes Python makes to the result
// do not reach the snapshot.
Ref snapshot_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("values", {}, args, nargs, kwnames);
  // The borrow is kept in a named local because the loop below walks references into the
  // snapshot's own values.
  Borrowed<state::Snapshot> s(self);
  // Starting from an explicit object makes a snapshot without values convert as an empty object
  // and not as null.
  json::Value object = json::Value::object();
  for (const auto& [name, value] : s->values) object[name] = value;
  return json_to_py(object);
}
// Only the key is printed. Snapshots that differ just in label, timestamp or values have the same
// repr.
Ref snapshot_repr(PyObject* self) { return to_py_str(key_text("Snapshot", Borrowed<state::Snapshot>(self)->key) + ")"); }

// ---------------------------------------------------------------------------------------
// Reducers and checkpointers

template <int N>
PyObject* reducer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a(ClassTraits<Reducer<N>>::spec().name, {}, args, kwargs);
  // A static local belongs to its template instantiation, so there is one mark per N: all
  // LastWriteWins objects share one, all AppendList objects another. It is created on the first
  // construction, and C++ runs that initialization once even if threads race.
  static const auto mark = std::make_shared<const ReducerMark>();
  return new_instance_of(type, Reducer<N>{mark});
}
template <int N>
Ref reducer_repr(PyObject* self) {
  Borrowed<Reducer<N>> r(self);
  return to_py_str(std::string(ClassTraits<Reducer<N>>::spec().name) + "()");
}

// Fixed text, so the repr does not tell which engine the handle holds.
Ref checkpointer_repr(PyObject* self) {
  Borrowed<CheckpointerHandle> h(self);
  return to_py_str("Checkpointer(handle)");
}

// Every call allocates its own store; two InMemoryCheckpointer() objects share no checkpoints.
PyObject* in_memory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("InMemoryCheckpointer", {}, args, kwargs);
  return new_instance_of(type, InMemoryCheckpointerHandle{std::make_shared<state::InMemoryCheckpointer>()});
}
// Exposed as an ordinary method named len. The class spec sets no length slot for Python's
// built-in len(). The cast settles on one integer type for to_py, whatever size type the store
// returns.
Ref in_memory_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("len", {}, args, nargs, kwnames);
  return to_py(static_cast<std::uint64_t>(Borrowed<InMemoryCheckpointerHandle>(self)->store->len()));
}
Ref in_memory_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("is_empty", {}, args, nargs, kwnames);
  return to_py(Borrowed<InMemoryCheckpointerHandle>(self)->store->is_empty());
}
// The count is read when the repr is made, so the text changes as the store fills.
Ref in_memory_repr(PyObject* self) {
  return to_py_str(fmt::format("InMemoryCheckpointer(len={})", Borrowed<InMemoryCheckpointerHandle>(self)->store->len()));
}

// The in-memory store is converted to the base pointer here, so the result offers neither len()
// nor is_empty(), unlike an object made by calling InMemoryCheckpointer().
Ref fn_in_memory_checkpointer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("in_memory_checkpointer", {}, args, nargs, kwnames);
  return new_instance(CheckpointerHandle{std::make_shared<state::InMemoryCheckpointer>()});
}

// A checkpointer whose engine is not part of this build: the argument is checked, then
// the call is refused naming the build feature that would provide it.
template <const char* Name, const char* Arg, const char* Feature>
Ref unbuilt_checkpointer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{Arg}};
  Args a(Name, kParams, args, nargs, kwnames);
  // The value is dropped; the read is made for its conversion error, which must come before the
  // refusal below.
  a.get<std::string>(0);
  // raise does not return, which is why this Ref function has no return statement. For SQLite the
  // message ends in "--features state-sqlite".
  raise(PyExc_NotImplementedError,
        fmt::format("{} requires building kelvo-agents-py-bindings with --features {}", Name, Feature));
}
// Named arrays with static storage are needed because a string literal cannot be a template
// argument.
constexpr char kSqlite[] = "sqlite_checkpointer", kPath[] = "path", kSqliteFeature[] = "state-sqlite";
constexpr char kPostgres[] = "postgres_checkpointer", kDsn[] = "dsn", kPostgresFeature[] = "state-postgres";

}  // namespace

ClassSpec ClassTraits<state::CheckpointKey>::spec() {
  ClassSpec s;
  s.name = "CheckpointKey";
  s.submodule = "state";
  // Plain text kept in step with kKeyParams by hand; the parsing in key_new does not consult it.
  s.text_signature = "(workflow_id, run_id, super_step)";
  s.frozen = false;
  s.getters = {getter<key_workflow>("workflow_id"), getter<key_run>("run_id"), getter<key_step>("super_step")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<key_new>)}, {Py_tp_repr, slot(&unary_trampoline<key_repr>)}};
  return s;
}

// No Py_tp_new is listed and no signature is given, so the class offers Python no constructor of
// its own.
ClassSpec ClassTraits<state::CheckpointMeta>::spec() {
  ClassSpec s;
  s.name = "CheckpointMeta";
  s.submodule = "state";
  s.frozen = false;
  s.getters = {getter<meta_workflow>("workflow_id"), getter<meta_run>("run_id"), getter<meta_step>("super_step"),
               getter<meta_ts>("timestamp_ms")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<meta_repr>)}};
  return s;
}

ClassSpec ClassTraits<state::Snapshot>::spec() {
  ClassSpec s;
  s.name = "Snapshot";
  s.submodule = "state";
  s.frozen = false;
  // values is a method and needs parentheses in Python, while key, label and timestamp_ms are
  // attributes.
  s.methods = {method<snapshot_values>("values", "($self)")};
  s.getters = {getter<snapshot_key>("key"), getter<snapshot_label>("label"), getter<snapshot_ts>("timestamp_ms")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<snapshot_repr>)}};
  return s;
}

template <int N>
ClassSpec ClassTraits<Reducer<N>>::spec() {
  // The order must match the N of the aliases: N = 2 gives "AppendMessages". An N above 4 would
  // read past the table, so a new marker needs a name here, an alias and an add_class call.
  static constexpr const char* kNames[] = {"LastWriteWins", "AppendList", "AppendMessages", "MergeMap",
                                           "MaxByTimestamp"};
  ClassSpec s;
  s.name = kNames[N];
  s.submodule = "state";
  s.text_signature = "()";
  s.frozen = false;
  s.slots = {{Py_tp_new, slot(&new_trampoline<reducer_new<N>>)}, {Py_tp_repr, slot(&unary_trampoline<reducer_repr<N>>)}};
  return s;
}

ClassSpec ClassTraits<CheckpointerHandle>::spec() {
  ClassSpec s;
  s.name = "Checkpointer";
  s.submodule = "state";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<checkpointer_repr>)}};
  return s;
}

ClassSpec ClassTraits<InMemoryCheckpointerHandle>::spec() {
  ClassSpec s;
  s.name = "InMemoryCheckpointer";
  s.submodule = "state";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = {method<in_memory_len>("len", "($self)"), method<in_memory_is_empty>("is_empty", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<in_memory_new>)}, {Py_tp_repr, slot(&unary_trampoline<in_memory_repr>)}};
  return s;
}

// Fills the submodule completely before attach hands it to the parent.
void build_state(Module& parent) {
  Module m = Module::create("state");
  m.add_class<state::CheckpointKey>();
  m.add_class<state::CheckpointMeta>();
  m.add_class<state::Snapshot>();
  m.add_class<LastWriteWins>();
  m.add_class<AppendList>();
  m.add_class<AppendMessages>();
  m.add_class<MergeMap>();
  m.add_class<MaxByTimestamp>();
  m.add_class<CheckpointerHandle>();
  m.add_class<InMemoryCheckpointerHandle>();
  m.add_function(function<fn_in_memory_checkpointer>(
      "in_memory_checkpointer", "()",
      "A new, empty in-memory checkpointer, returned as the shared `Checkpointer`\n"
      "handle so that it can stand wherever the SQLite or Postgres variants could."));
  // The Python name is written here and again in kSqlite, which supplies it for error messages;
  // the two must stay equal. The Postgres entry has the same pairing.
  m.add_function(function<unbuilt_checkpointer<kSqlite, kPath, kSqliteFeature>>(
      "sqlite_checkpointer", "(path)",
      "An SQLite-backed checkpointer. Needs a build with the `state-sqlite` feature;\n"
      "this build raises NotImplementedError."));
  m.add_function(function<unbuilt_checkpointer<kPostgres, kDsn, kPostgresFeature>>(
      "postgres_checkpointer", "(dsn)",
      "A Postgres-backed checkpointer. Needs a build with the `state-postgres` feature;\n"
      "this build raises NotImplementedError."));
  parent.attach(m);
}

}  // namespace kelvo::py
