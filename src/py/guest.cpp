// The `guest` submodule: registering Python objects under (kind, key) and turning a key
// into a native component.
#include <fmt/format.h>

#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/guest/classes.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/strategy_adapters.hpp"

namespace kelvo::py {

using namespace guest;

namespace {

Ref handle_repr(PyObject* self) {
  Borrowed<GuestHandle> h(self);
  return to_py_str(fmt::format("GuestHandle(kind={}, key={})", h->kind, h->key));
}
Ref handle_kind(PyObject* self) { return to_py_str(Borrowed<GuestHandle>(self)->kind); }
Ref handle_key(PyObject* self) { return to_py_str(Borrowed<GuestHandle>(self)->key); }

// Shared by the holder classes: the class name is taken from the object's own type, so one
// template prints, for example, GuestPersona(key=a) and GuestEmbedder(key=a).
template <class Holder>
Ref holder_repr(PyObject* self) {
  return to_py_str(fmt::format("{}(key={})", _PyType_Name(Py_TYPE(self)), Borrowed<Holder>(self)->key));
}
template <class Holder>
Ref holder_key(PyObject* self) {
  return to_py_str(Borrowed<Holder>(self)->key);
}

// The class description the holder types have in common. A Holder must have a `key` member that
// to_py_str and fmt accept, since both the getter and the repr read it.
template <class Holder>
ClassSpec holder_spec(const char* name, const char* doc) {
  ClassSpec s;
  s.name = name;
  s.submodule = "guest";
  s.doc = doc;
  s.frozen = false;
  s.getters = {getter<holder_key<Holder>>("key")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<holder_repr<Holder>>)}};
  return s;
}

constexpr Param kKeyTargetParams[] = {{"key"}, {"target"}};

// register_<kind>_factory(key, target) for each fixed kind.
template <const char* Kind>
Ref register_kind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One string per Kind, composed on the first call: for "memory" it is "register_memory_factory",
  // the same text kind_def builds for the Python name. Change the two patterns together.
  static const std::string fname = fmt::format("register_{}_factory", Kind);
  Args a(fname.c_str(), kKeyTargetParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The registration comes before the move below, which empties `key`. GuestRef takes its own
  // strong reference, so the target outlives the caller's arguments.
  register_guest_factory(Kind, key, GuestRef(a[1]));
  return new_instance(GuestHandle{Kind, std::move(key)});
}

constexpr Param kStrategyParams[] = {{"kind"}, {"key"}, {"target"}};
Ref register_strategy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("register_strategy_factory", kStrategyParams, args, nargs, kwnames);
  // The prefix keeps strategies apart from the fixed kinds: kind "memory" is stored under
  // "strategy:memory" and cannot collide with what register_memory_factory stored under "memory".
  // The returned handle shows the prefixed kind too.
  std::string kind = "strategy:" + a.get<std::string>(0);
  std::string key = a.get<std::string>(1);
  register_guest_factory(kind, key, GuestRef(a[2]));
  return new_instance(GuestHandle{std::move(kind), std::move(key)});
}

constexpr Param kToolParams[] = {{"key"}, {"target"}, opt("descriptor")};
Ref register_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("register_tool_factory", kToolParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  std::optional<tool::ToolDescriptor> descriptor;
  // Stays empty when the caller passes None. The target is then registered as a plain "tool"
  // factory without a tool entry.
  if (!a.none(2)) descriptor = a.instance<tool::ToolDescriptor>(2);
  GuestTarget target(a[1]);
  // With a descriptor the key is registered twice, as a tool entry and as a factory. The entry
  // takes a copy of the target because the factory registration below moves it away.
  if (descriptor) register_guest_tool(key, GuestToolEntry{std::move(*descriptor), target});
  register_guest_factory("tool", key, std::move(target));
  return new_instance(GuestHandle{"tool", std::move(key)});
}

constexpr Param kKindParam[] = {{"kind"}};
Ref fn_list_factories(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_factories", kKindParam, args, nargs, kwnames);
  // The kind is handed on just as given, so strategies have to be asked for with their prefix, as
  // in "strategy:memory".
  std::string kind = a.get<std::string>(0);
  return to_py(list_factories(kind));
}

Ref fn_clear_factories(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("clear_factories", {}, args, nargs, kwnames);
  std::size_t n;
  {
    // Releasing targets may run Python finalizers; the maps' locks are never held then.
    n = clear_factories();
  }
  // The cast gives to_py one fixed-width type on every platform, as size_t and uint64_t may be
  // distinct types.
  return to_py(static_cast<std::uint64_t>(n));
}

constexpr Param kKeyParam[] = {{"key"}};
// Resolve maps a key to the native adapter the Holder keeps, and its result must fit the Holder's
// second member. When it throws, no holder is made and the trampoline reports the error to Python.
// The function name given to Args comes from ClassTraits, apart from the one build_guest
// registers, so a rename has to touch both.
template <class Holder, auto Resolve>
Ref build_holder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(ClassTraits<Holder>::builder_name, kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  auto adapter = Resolve(key);
  return new_instance(Holder{key, std::move(adapter)});
}

// The kind looked up here must equal kMemory, under which register_memory_factory stores its
// targets. Every call makes a new adapter, so two stores built from one key do not share one.
std::shared_ptr<GuestMemoryStoreAdapter> memory_store_for_key(const std::string& key) {
  auto target = lookup_guest_factory("memory", key);
  if (!target) raise(PyExc_KeyError, fmt::format("no memory store registered with key {}", key));
  return std::make_shared<GuestMemoryStoreAdapter>(key, std::move(*target));
}
// Works like memory_store_for_key, with the kind matching kEmbedder.
std::shared_ptr<GuestEmbedderAdapter> embedder_for_key(const std::string& key) {
  auto target = lookup_guest_factory("embedder", key);
  if (!target) raise(PyExc_KeyError, fmt::format("no embedder registered with key {}", key));
  return std::make_shared<GuestEmbedderAdapter>(key, std::move(*target));
}

// These are named arrays because a string literal cannot be a template argument. Each text serves
// both as the registry kind and as the middle of the Python name: "kv_cache" gives
// register_kv_cache_factory. Editing one therefore changes the Python API and the kind that
// lookups have to use.
constexpr const char kPersona[] = "persona";
constexpr const char kSkill[] = "skill";
constexpr const char kParser[] = "parser";
constexpr const char kScorer[] = "scorer";
constexpr const char kMemory[] = "memory";
constexpr const char kEmbedder[] = "embedder";
constexpr const char kCallable[] = "callable";
constexpr const char kRetriever[] = "retriever";
constexpr const char kLoader[] = "loader";
constexpr const char kSplitter[] = "splitter";
constexpr const char kKvCache[] = "kv_cache";
constexpr const char kLongStore[] = "long_store";
constexpr const char kTracer[] = "tracer";
constexpr const char kConversationAgent[] = "conversation_agent";
constexpr const char kDiarizer[] = "diarizer";
constexpr const char kVad[] = "vad";
constexpr const char kPhonemizer[] = "phonemizer";
constexpr const char kJournal[] = "journal";
constexpr const char kRepairModel[] = "repair_model";
constexpr const char kPersonaReconciler[] = "persona_reconciler";
constexpr const char kInferenceClient[] = "inference_client";
constexpr const char kAnnIndex[] = "ann_index";
constexpr const char kAgentSdk[] = "agent_sdk";

template <const char* Kind>
PyMethodDef kind_def() {
  // Static because PyMethodDef holds only a pointer to the name, and Module::add_function copies
  // that pointer, not the text. A local string would leave the function object with a dangling
  // name.
  static const std::string name = fmt::format("register_{}_factory", Kind);
  return function<register_kind<Kind>>(name.c_str(), "(key, target)");
}

}  // namespace

// Registration functions shared with the harness extras.
template <const char* Kind>
PyMethodDef guest_register_def() {
  return kind_def<Kind>();
}

ClassSpec ClassTraits<GuestHandle>::spec() {
  ClassSpec s;
  s.name = "GuestHandle";
  s.submodule = "guest";
  s.frozen = false;
  s.doc = "Shared handle returned to Python after registration. Holds the\nuser's class/instance + a stable string key.";
  s.getters = {getter<handle_kind>("kind"), getter<handle_key>("key")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr>)}};
  return s;
}
ClassSpec ClassTraits<GuestInstruction>::spec() {
  return holder_spec<GuestInstruction>(
      "GuestInstruction",
      "Opaque Python handle holding an instruction strategy, so that Python APIs\n"
      "can accept a strategy by handle without exposing the native interface.\n"
      "Built by `build_guest_instruction_strategy`.");
}
ClassSpec ClassTraits<GuestMemoryStrategy>::spec() { return holder_spec<GuestMemoryStrategy>("GuestMemoryStrategy", ""); }
ClassSpec ClassTraits<GuestSkillStrategy>::spec() { return holder_spec<GuestSkillStrategy>("GuestSkillStrategy", ""); }
ClassSpec ClassTraits<GuestPersona>::spec() { return holder_spec<GuestPersona>("GuestPersona", ""); }
ClassSpec ClassTraits<GuestMemoryStore>::spec() { return holder_spec<GuestMemoryStore>("GuestMemoryStore", ""); }
ClassSpec ClassTraits<GuestEmbedder>::spec() { return holder_spec<GuestEmbedder>("GuestEmbedder", ""); }

// Fills the submodule first and attaches it last, so an exception on the way leaves the parent
// without a half-built `guest`.
void build_guest(Module& parent) {
  Module m = Module::create("guest");
  m.add_class<GuestHandle>();
  m.add_class<GuestInstruction>();
  m.add_class<GuestMemoryStrategy>();
  m.add_class<GuestSkillStrategy>();
  m.add_class<GuestPersona>();
  m.add_class<GuestMemoryStore>();
  m.add_class<GuestEmbedder>();
  // Tools and strategies are registered by hand because their arguments differ from the (key,
  // target) pair that the kinds in the loop below share.
  m.add_function(function<register_tool>("register_tool_factory", "(key, target, descriptor=None)"));
  m.add_function(function<register_strategy>("register_strategy_factory", "(kind, key, target)"));
  for (const PyMethodDef& def :
       {kind_def<kPersona>(), kind_def<kSkill>(), kind_def<kParser>(), kind_def<kScorer>(), kind_def<kMemory>(),
        kind_def<kEmbedder>(), kind_def<kCallable>(), kind_def<kRetriever>(), kind_def<kLoader>(),
        kind_def<kSplitter>(), kind_def<kKvCache>(), kind_def<kLongStore>(), kind_def<kTracer>(),
        kind_def<kConversationAgent>(), kind_def<kDiarizer>(), kind_def<kVad>(), kind_def<kPhonemizer>(),
        kind_def<kJournal>(), kind_def<kRepairModel>(), kind_def<kPersonaReconciler>(), kind_def<kInferenceClient>(),
        kind_def<kAnnIndex>(), kind_def<kAgentSdk>()}) {
    // add_function keeps its own copy of the entry, so the temporary list may go away after the
    // loop.
    m.add_function(def);
  }
  m.add_function(function<fn_list_factories>("list_factories", "(kind)"));
  m.add_function(function<fn_clear_factories>("clear_factories", "()"));
  m.add_function(function<build_guest_toolset>("build_guest_toolset", "(id, version, keys=None)"));
  // Each builder pairs a holder class with the resolver for its kind. The resolver is a template
  // argument, so every pair becomes a separate function with its own trampoline.
  m.add_function(function<build_holder<GuestInstruction, guest_instruction_for_key>>(
      "build_guest_instruction_strategy", "(key)"));
  m.add_function(function<build_holder<GuestMemoryStrategy, guest_memory_strategy_for_key>>(
      "build_guest_memory_strategy", "(key)"));
  m.add_function(
      function<build_holder<GuestSkillStrategy, guest_skill_strategy_for_key>>("build_guest_skill_strategy", "(key)"));
  m.add_function(function<build_holder<GuestPersona, guest_persona_for_key>>("build_guest_persona", "(key)"));
  m.add_function(function<build_holder<GuestMemoryStore, memory_store_for_key>>("build_guest_memory_store", "(key)"));
  m.add_function(function<build_holder<GuestEmbedder, embedder_for_key>>("build_guest_embedder", "(key)"));
  // The parent takes its own reference to the module, which therefore survives `m` going out of
  // scope.
  parent.attach(m);
}

}  // namespace kelvo::py
