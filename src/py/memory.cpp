// The `memory` submodule: memory stores and long stores (native in-memory ones and Python
// objects from the guest registry), the long store's Namespace and StoreItem values, and
// the memory strategy constructors.
#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"
#include "memory/in_memory_long_store.hpp"
#include "memory/in_memory_store.hpp"
#include "memory/recency_strategy.hpp"
#include "memory/summarizing_strategy.hpp"
#include "py/await_result.hpp"
#include "py/builders.hpp"
#include "py/core_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/from_factory.hpp"
#include "py/guest/factory_stores.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/memory_classes.hpp"
#include "py/strategy_classes.hpp"
#include "strategy/chained_memory_strategy.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;

// "[\"a\", \"b\"]": each part quoted, comma and blank between.
std::string list_form(const std::vector<std::string>& parts) {
  // With no parts the loop is skipped and the result is "[]". The separator goes before each part
  // except the first, so a single part carries no comma.
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += ", ";
    text::append_debug_quoted(out, parts[i]);
  }
  return out + "]";
}

Ref strings_to_py(const std::vector<std::string>& parts) { return to_py(parts); }

// ---------------------------------------------------------------------------------------
// Namespace

constexpr Param kPartsParam[] = {{"parts"}};
// CPython passes the class being called as type, and it goes on to new_instance_of so that the new
// object gets that type and not a fixed one. The one argument is required, and its strings become
// the parts in the order given.
PyObject* namespace_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Namespace", kPartsParam, args, kwargs);
  return new_instance_of(type, memory::Namespace{a.get<std::vector<std::string>>(0)});
}
// Builds the same value as the constructor, but as a static method it is handed no class, so it
// goes through new_instance. The different name given to Args separates its argument errors from
// those of the constructor.
Ref namespace_from_parts(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Namespace.from_parts", kPartsParam, args, nargs, kwnames);
  return new_instance(memory::Namespace{a.get<std::vector<std::string>>(0)});
}
Ref namespace_parts(PyObject* self) { return strings_to_py(Borrowed<memory::Namespace>(self)->parts); }
Ref namespace_repr(PyObject* self) {
  // Parts a and b give Namespace(["a", "b"]).
  return to_py_str(fmt::format("Namespace({})", list_form(Borrowed<memory::Namespace>(self)->parts)));
}

// ---------------------------------------------------------------------------------------
// StoreItem

Ref item_namespace(PyObject* self) { return new_instance(Borrowed<memory::StoreItem>(self)->namespace_); }
Ref item_key(PyObject* self) { return to_py_str(Borrowed<memory::StoreItem>(self)->key); }
// The value is copied in a statement of its own, so the borrow of self has ended before json_to_py
// starts. Converting straight from the borrowed item would keep the borrow open while Python code
// runs, and that code could reach the same item.
Ref item_value(PyObject* self) {
  json::Value value = Borrowed<memory::StoreItem>(self)->value;  // json.loads may run Python code
  return json_to_py(value);
}
Ref item_embedding(PyObject* self) { return to_py(Borrowed<memory::StoreItem>(self)->embedding); }
Ref item_score(PyObject* self) { return to_py(Borrowed<memory::StoreItem>(self)->score); }
Ref item_created(PyObject* self) { return to_py(Borrowed<memory::StoreItem>(self)->created_at_ms); }
Ref item_updated(PyObject* self) { return to_py(Borrowed<memory::StoreItem>(self)->updated_at_ms); }
// Shows only the key, the namespace parts and the score. The value, the embedding and the two
// timestamps are left out, so two items that differ only in those print alike.
Ref item_repr(PyObject* self) {
  Borrowed<memory::StoreItem> item(self);
  return to_py_str(fmt::format("StoreItem(key={}, ns={}, score={})", text::debug_quote(item->key),
                               list_form(item->namespace_.parts), text::fixed_f32(item->score, 3)));
}

// Takes the vector by value so that each item can be moved into its Python object. long_search
// passes this function as the converter of its result; an empty result gives an empty list, not
// None.
Ref items_to_py(std::vector<memory::StoreItem> items) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(): keeping ownership in the Ref as well
    // would drop the item twice. The slots of a new list are NULL until they are filled, and list
    // deallocation skips NULL slots, so an exception from new_instance halfway leaves a list that
    // can still be freed.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(items[i])).release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------
// LongStore

memory::LongStorePtr long_store(PyObject* self) { return Borrowed<LongStoreHandle>(self)->store; }

// Keeps "no embedding" apart from an embedding with no numbers: None becomes nullopt, while any
// other argument has to convert to a vector of floats. long_put and long_search share it for their
// optional last argument.
std::optional<embed::Embedding> embedding_arg(const Args& a, std::size_t i) {
  if (a.none(i)) return std::nullopt;
  return a.get<std::vector<float>>(i);
}

// The position of a name in this table is the index used with Args below: 0 is the namespace, 1
// the key, 2 the value and 3 the embedding. Reordering the table means changing those indexes and
// the signature text in the class spec.
constexpr Param kPutParams[] = {{"namespace"}, {"key"}, {"value"}, opt("embedding")};
// Turns every argument into a native value first and creates the store's work only after that. A
// bad argument therefore raises from the call itself, before the store has been asked to do
// anything.
Ref long_put(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("LongStore.put", kPutParams, args, nargs, kwnames);
  memory::Namespace ns = a.instance<memory::Namespace>(0);
  std::string key = a.get<std::string>(1);
  // The embedding is converted ahead of the value, so when both are bad the caller sees the error
  // about the embedding.
  std::optional<embed::Embedding> embedding = embedding_arg(a, 3);
  json::Value value = py_to_json(a[2]);  // the bridge's own error, without the argument's name
  memory::LongStorePtr s = long_store(self);
  // The work is made from values moved out of the locals, so it holds no reference to the Python
  // arguments. The store pointer s is not moved, as the next line still needs it.
  auto work = s->put(std::move(ns), std::move(key), std::move(value), std::move(embedding));
  return spawn_native(s, std::move(work));
}

constexpr Param kKeyedParams[] = {{"namespace"}, {"key"}};
// Follows the steps of long_put, with a converter added because the native result is an optional
// item that Python should see as an item or None.
Ref long_get(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("LongStore.get", kKeyedParams, args, nargs, kwnames);
  memory::Namespace ns = a.instance<memory::Namespace>(0);
  std::string key = a.get<std::string>(1);
  memory::LongStorePtr s = long_store(self);
  auto work = s->get(std::move(ns), std::move(key));
  return spawn_native(s, std::move(work), [](std::optional<memory::StoreItem> item) -> Ref {
    // An empty optional is an ordinary answer here and becomes None; no exception is raised for
    // it.
    if (!item) return Ref::borrow(Py_None);
    return new_instance(std::move(*item));
  });
}

// The native method ends in an underscore because delete is a C++ keyword; Python sees the plain
// name. No converter is passed, so the result goes through the default handling of spawn_native.
Ref long_delete(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("LongStore.delete", kKeyedParams, args, nargs, kwnames);
  memory::Namespace ns = a.instance<memory::Namespace>(0);
  std::string key = a.get<std::string>(1);
  memory::LongStorePtr s = long_store(self);
  auto work = s->delete_(std::move(ns), std::move(key));
  return spawn_native(s, std::move(work));
}

constexpr Param kSearchParams[] = {{"namespace"}, {"top_k"}, opt("query_embedding")};
Ref long_search(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("LongStore.search", kSearchParams, args, nargs, kwnames);
  memory::Namespace ns = a.instance<memory::Namespace>(0);
  // The count is unsigned and has no default, so the caller has to choose one. It goes to the
  // store as it is: a top_k of 0 gets no special treatment here.
  auto top_k = a.get<std::uint64_t>(1);
  std::optional<embed::Embedding> query = embedding_arg(a, 2);
  memory::LongStorePtr s = long_store(self);
  auto work = s->search(std::move(ns), top_k, std::move(query));
  return spawn_native(s, std::move(work), &items_to_py);
}

constexpr Param kPrefixParam[] = {{"prefix"}};
// Returns the parts of each namespace found, not Namespace objects. A caller who wants to pass one
// back to get, put or search has to wrap it first, for example with Namespace.from_parts.
Ref long_list_namespaces(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("LongStore.list_namespaces", kPrefixParam, args, nargs, kwnames);
  memory::Namespace prefix = a.instance<memory::Namespace>(0);
  memory::LongStorePtr s = long_store(self);
  auto work = s->list_namespaces(std::move(prefix));
  return spawn_native(s, std::move(work), [](std::vector<memory::Namespace> found) -> Ref {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(found.size())));
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Ownership passes to the list here in the same way as in items_to_py.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), strings_to_py(found[i].parts).release());
    }
    return list;
  });
}

// One template serves both store handles. It reads only the name from the class spec, giving for
// example "MemoryStore(handle)". The spec in turn lists this function in its slots, but only by
// address, so the two do not call each other in a loop.
template <class Handle>
Ref handle_repr(PyObject*) {
  return to_py_str(fmt::format("{}(handle)", ClassTraits<Handle>::spec().name));
}

// ---------------------------------------------------------------------------------------
// MemoryStore

memory::MemoryStorePtr memory_store(PyObject* self) { return Borrowed<MemoryStoreHandle>(self)->store; }

constexpr Param kItemParam[] = {{"item"}};
// The item is taken as a native value of its own and moved into the work, so the pending put does
// not depend on the Python object staying alive.
Ref store_put(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MemoryStore.put", kItemParam, args, nargs, kwnames);
  MemoryItem item = a.instance<MemoryItem>(0);
  memory::MemoryStorePtr s = memory_store(self);
  auto work = s->put(std::move(item));
  return spawn_native(s, std::move(work));
}

constexpr Param kListParams[] = {{"namespace"}, {"limit"}};
// Both arguments are required. The limit is passed to the store unchanged, and the order of the
// returned list is the order the store gave.
Ref store_list(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MemoryStore.list", kListParams, args, nargs, kwnames);
  MemoryNamespace ns = a.instance<MemoryNamespace>(0);
  auto limit = a.get<std::uint64_t>(1);
  memory::MemoryStorePtr s = memory_store(self);
  auto work = s->list(std::move(ns), limit);
  return spawn_native(s, std::move(work), [](std::vector<MemoryItem> items) -> Ref {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Each item is moved out of the vector, which the lambda owns because it takes it by value;
      // release() gives the new reference to the list.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(items[i])).release());
    }
    return list;
  });
}

// ---------------------------------------------------------------------------------------
// Module functions

Ref in_memory_store(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  // Args is built even though there are no parameters, so that the call is checked against an
  // empty table.
  Args a("in_memory_store", {}, args, nargs, kwnames);
  // Each call creates a store of its own. To share contents, pass the same handle around, since a
  // handle holds a shared pointer to its store.
  return new_instance(MemoryStoreHandle{std::make_shared<memory::InMemoryStore>()});
}
Ref in_memory_long_store(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("in_memory_long_store", {}, args, nargs, kwnames);
  return new_instance(LongStoreHandle{std::make_shared<memory::InMemoryLongStore>()});
}

// These names are arrays at namespace scope because build_memory uses them as template arguments
// of from_factory, and C++ does not accept a string literal there.
constexpr char kStoreFromFactory[] = "memory_store_from_factory", kStoreKind[] = "memory";
constexpr char kLongFromFactory[] = "long_store_from_factory", kLongKind[] = "long_store";

// Takes the base pointer, so the recency, summarizing and chained strategies all reach Python as
// the same class and can be nested in one another.
Ref strategy_handle(std::shared_ptr<strategy::MemoryStrategy> s) { return new_instance(MemoryStrategyHandle{std::move(s)}); }

constexpr Param kRecencyParams[] = {{"store"}, opt("limit"), opt("tokens_per_item")};
Ref recency_memory_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("recency_memory_strategy", kRecencyParams, args, nargs, kwnames);
  // Copies the shared pointer out of the handle, so the strategy keeps the store alive after the
  // Python handle is gone.
  memory::MemoryStorePtr store = a.instance<MemoryStoreHandle>(0).store;
  // Only leaving an argument out gives its default; None is a wrong type like any other.
  std::uint64_t limit = a.given(1) ? a.get<std::uint64_t>(1) : 8;
  // The defaults 8 and 32 are written again in the signature text in build_memory; change both
  // places together.
  std::uint32_t tokens = a.given(2) ? a.get<std::uint32_t>(2) : 32;
  return strategy_handle(std::make_shared<memory::RecencyMemoryStrategy>(std::move(store), limit, tokens));
}

constexpr Param kSummarizingParams[] = {{"inner"}, opt("max_summary_tokens")};
Ref summarizing_memory_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("summarizing_memory_strategy", kSummarizingParams, args, nargs, kwnames);
  // Only a strategy handle is accepted, such as the result of recency_memory_strategy. The inner
  // strategy is shared with that handle, not rebuilt.
  auto inner = a.instance<MemoryStrategyHandle>(0).strategy;
  std::uint32_t max_tokens = a.given(1) ? a.get<std::uint32_t>(1) : 512;
  return strategy_handle(std::make_shared<memory::SummarizingMemoryStrategy>(std::move(inner), max_tokens));
}

constexpr Param kChainedParams[] = {{"strategies"}};
// Collects the native strategy of each handle in sequence order. An empty sequence is not rejected
// here and gives a chain without members.
Ref chained_memory_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("chained_memory_strategy", kChainedParams, args, nargs, kwnames);
  std::vector<std::shared_ptr<strategy::MemoryStrategy>> members;
  try {
    // The range also covers the borrow of each element, so an element of another type ends up in
    // the same handler as an argument that cannot be walked at all. Both are then reported against
    // argument 0, strategies.
    for (PyObject* item : SequenceItems(a[0])) members.push_back(Borrowed<MemoryStrategyHandle>(item)->strategy);
  } catch (const PyErrorSet&) {
    a.prefix_type_error(0);
  }
  return strategy_handle(std::make_shared<strategy::ChainedMemoryStrategy>(std::move(members)));
}

}  // namespace

std::shared_ptr<strategy::MemoryStrategy> memory_strategy_for_agent(const std::string& key) {
  // This lookup serves only to spot a native handle. An unregistered key and an object of another
  // type both fall through to the call at the end, which works from the key again and is where a
  // missing registration is reported.
  if (auto target = guest::lookup_guest_factory("strategy:memory", key)) {
    if (is_instance<MemoryStrategyHandle>(target->get())) return Borrowed<MemoryStrategyHandle>(target->get())->strategy;
  }
  return guest::guest_memory_strategy_for_key(key);
}

// No constructor slot is listed: handles come from in_memory_store and memory_store_from_factory.
ClassSpec ClassTraits<MemoryStoreHandle>::spec() {
  ClassSpec s;
  s.name = "MemoryStore";
  s.submodule = "memory";
  s.frozen = false;
  s.methods = {method<store_put>("put", "($self, item)"), method<store_list>("list", "($self, namespace, limit)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<MemoryStoreHandle>>)}};
  return s;
}

// The signature strings are plain text for Python's help and are not derived from the Param
// tables, so a renamed or reordered parameter has to be changed in both.
ClassSpec ClassTraits<LongStoreHandle>::spec() {
  ClassSpec s;
  s.name = "LongStore";
  s.submodule = "memory";
  s.frozen = false;
  s.methods = {method<long_put>("put", "($self, namespace, key, value, embedding=None)"),
               method<long_get>("get", "($self, namespace, key)"),
               method<long_delete>("delete", "($self, namespace, key)"),
               method<long_search>("search", "($self, namespace, top_k, query_embedding=None)"),
               method<long_list_namespaces>("list_namespaces", "($self, prefix)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<LongStoreHandle>>)}};
  return s;
}

ClassSpec ClassTraits<memory::Namespace>::spec() {
  ClassSpec s;
  s.name = "Namespace";
  s.submodule = "memory";
  s.text_signature = "(parts)";
  s.frozen = false;
  s.methods = {static_method<namespace_from_parts>("from_parts", "(parts)")};
  s.getters = {getter<namespace_parts>("parts")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<namespace_new>)}, {Py_tp_repr, slot(&unary_trampoline<namespace_repr>)}};
  return s;
}

// Has getters but neither setters nor a constructor slot, so Python code reads items that get and
// search return.
ClassSpec ClassTraits<memory::StoreItem>::spec() {
  ClassSpec s;
  s.name = "StoreItem";
  s.submodule = "memory";
  s.frozen = false;
  s.getters = {getter<item_namespace>("namespace"), getter<item_key>("key"),
               getter<item_value>("value"),         getter<item_embedding>("embedding"),
               getter<item_score>("score"),         getter<item_created>("created_at_ms"),
               getter<item_updated>("updated_at_ms")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<item_repr>)}};
  return s;
}

// Fills the submodule completely and attaches it to the parent last. The name given to create has
// to agree with the submodule field in the class specs above.
void build_memory(Module& parent) {
  Module m = Module::create("memory");
  m.add_class<MemoryStoreHandle>();
  m.add_class<LongStoreHandle>();
  m.add_class<memory::Namespace>();
  m.add_class<memory::StoreItem>();
  m.add_function(function<in_memory_store>("in_memory_store", "()"));
  // The same constant is the template argument and the registered name, so the two cannot drift
  // apart.
  m.add_function(function<from_factory<MemoryStoreHandle, guest::FactoryMemoryStore, kStoreFromFactory, kStoreKind>>(
      kStoreFromFactory, "(key)"));
  m.add_function(function<in_memory_long_store>("in_memory_long_store", "()"));
  m.add_function(function<from_factory<LongStoreHandle, guest::GuestLongStore, kLongFromFactory, kLongKind>>(
      kLongFromFactory, "(key)"));
  m.add_function(function<recency_memory_strategy>("recency_memory_strategy", "(store, limit=8, tokens_per_item=32)"));
  m.add_function(function<summarizing_memory_strategy>("summarizing_memory_strategy", "(inner, max_summary_tokens=512)"));
  m.add_function(function<chained_memory_strategy>("chained_memory_strategy", "(strategies)"));
  parent.attach(m);
}

}  // namespace kelvo::py
