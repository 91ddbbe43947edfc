// Test-only entry points to the guest submodule's memory store and embedder adapters, which
// the module itself only hands out as opaque handles: each function builds an adapter over
// the given Python target and runs one operation. Native failures are raised as
// RuntimeError carrying the error's display text.
#include <stdexcept>
#include <string>
#include <vector>

#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/guest/store_adapters.hpp"

namespace kelvo::py {
namespace {

// Turns a native task into a Python awaitable. The body awaits `work`, lets go of `keep`, then
// hands back a completion that either raises or converts the value with `to_py`. `keep` is
// type-erased, so an adapter of either kind can be held alive for as long as its work runs.
template <class T, class ToPy>
Ref awaitable(std::shared_ptr<void> keep, Task<Result<T>> work, ToPy to_py) {
  // The lambda captures nothing and takes its state as parameters on purpose: parameters are moved
  // into the coroutine frame, while captures would stay in the lambda object, which is gone once
  // this function returns.
  auto body = [](std::shared_ptr<void> keep, Task<Result<T>> work, ToPy to_py) -> Task<CompletionPtr> {
    Result<T> r = co_await std::move(work);
    // Must stay after the co_await, since the running work may still use the adapter that `keep`
    // holds.
    keep.reset();
    // `r` is moved out of when converted, so the closure is mutable and good for one call.
    co_return completion([r = std::move(r), to_py]() mutable -> Ref {
      if (!r) raise(PyExc_RuntimeError, r.error().display());
      // For a void result the other branch is discarded at compile time, so `to_py` need not even
      // be callable.
      if constexpr (std::is_void_v<T>) {
        return Ref::borrow(Py_None);
      } else {
        return to_py(std::move(*r));
      }
    });
  };
  return spawn_awaitable(body(std::move(keep), std::move(work), std::move(to_py)));
}

// Only "team" and "org" are matched; every other scope string falls through to an agent namespace.
// For example ("org", "o1") gives an org namespace, while ("user", "u1") gives an agent one.
MemoryNamespace namespace_of(const std::string& scope, std::string id) {
  if (scope == "team") return MemoryNamespace::team(TeamId(std::move(id)));
  if (scope == "org") return MemoryNamespace::org(OrgId(std::move(id)));
  return MemoryNamespace::agent(AgentId(std::move(id)));
}

// Returns a borrowed reference, valid while the dict keeps the entry. A missing key raises
// KeyError with its name.
PyObject* field(PyObject* dict, const char* name) {
  PyObject* v = PyDict_GetItemString(dict, name);
  if (v == nullptr) raise(PyExc_KeyError, name);
  return v;
}

// Uses the same keys that store_put reads, so both directions must change together.
Ref item_to_dict(const MemoryItem& item) {
  Ref d = check(PyDict_New());
  // PyDict_SetItemString takes its own reference, so `v` can release its one when the lambda ends.
  auto set = [&](const char* k, Ref v) { check_status(PyDict_SetItemString(d.get(), k, v.get())); };
  set("id", to_py_str(item.id));
  set("kind", to_py_str(memory_kind_name(item.kind)));
  set("scope", to_py_str(item.namespace_.scope_name()));
  set("ns", to_py_str(item.namespace_.id()));
  set("payload", json_to_py(item.payload));
  set("timestamp_ms", to_py(item.timestamp_ms));
  set("tags", to_py(item.tags));
  return d;
}

constexpr Param kPutParams[] = {{"key"}, {"target"}, {"item"}};
// The dict is read before any awaitable exists, so a missing field raises from the call itself and
// not from awaiting it.
Ref store_put(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("store_put", kPutParams, args, nargs, kwnames);
  // Shared rather than local, because the work goes on after this function returns.
  auto adapter = std::make_shared<guest::GuestMemoryStoreAdapter>(a.get<std::string>(0), GuestRef(a[1]));
  PyObject* d = a[2];
  MemoryItem item;
  item.id = from_py<std::string>(field(d, "id"));
  item.kind = *parse_memory_kind(from_py<std::string>(field(d, "kind")));
  item.namespace_ = namespace_of(from_py<std::string>(field(d, "scope")), from_py<std::string>(field(d, "ns")));
  item.payload = py_to_json(field(d, "payload"));
  item.timestamp_ms = from_py<std::int64_t>(field(d, "timestamp_ms"));
  item.tags = from_py<std::vector<std::string>>(field(d, "tags"));
  auto work = adapter->put(std::move(item));
  // put gives no value, so the 0 merely fills the converter's place and is not called.
  return awaitable(adapter, std::move(work), 0);
}

constexpr Param kListParams[] = {{"key"}, {"target"}, {"scope"}, {"ns"}, {"limit"}};
Ref store_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("store_list", kListParams, args, nargs, kwnames);
  auto adapter = std::make_shared<guest::GuestMemoryStoreAdapter>(a.get<std::string>(0), GuestRef(a[1]));
  auto work = adapter->list(namespace_of(a.get<std::string>(2), a.get<std::string>(3)), a.get<std::uint64_t>(4));
  return awaitable(adapter, std::move(work), [](std::vector<MemoryItem> items) {
    Ref list = check(PyList_New(0));
    // PyList_Append adds its own reference, so the temporary dict may die at the end of the
    // statement.
    for (const auto& i : items) check_status(PyList_Append(list.get(), item_to_dict(i).get()));
    return list;
  });
}

constexpr Param kTargetParams[] = {{"key"}, {"target"}};
// dim() answers directly, so the adapter can live on the stack and no awaitable is needed.
Ref embedder_dim(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("embedder_dim", kTargetParams, args, nargs, kwnames);
  guest::GuestEmbedderAdapter adapter(a.get<std::string>(0), GuestRef(a[1]));
  return to_py(static_cast<std::uint64_t>(adapter.dim()));
}

constexpr Param kEmbedParams[] = {{"key"}, {"target"}, {"text"}};
Ref embedder_embed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("embedder_embed", kEmbedParams, args, nargs, kwnames);
  auto adapter = std::make_shared<guest::GuestEmbedderAdapter>(a.get<std::string>(0), GuestRef(a[1]));
  auto work = adapter->embed(a.get<std::string>(2));
  // `to_py` is overloaded and cannot be passed by name; the lambda picks the overload.
  return awaitable(adapter, std::move(work), [](embed::Embedding v) { return to_py(v); });
}

constexpr Param kBatchParams[] = {{"key"}, {"target"}, {"texts"}};
Ref embedder_embed_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("embedder_embed_batch", kBatchParams, args, nargs, kwnames);
  auto adapter = std::make_shared<guest::GuestEmbedderAdapter>(a.get<std::string>(0), GuestRef(a[1]));
  auto work = adapter->embed_batch(a.get<std::vector<std::string>>(2));
  return awaitable(adapter, std::move(work), [](std::vector<embed::Embedding> vs) { return to_py(vs); });
}

// The -1 says the module keeps global state and has no support for sub-interpreters. The method
// table is null because the functions are added during init.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_store_adapter_test", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kelvo::py

// The name after PyInit_ must match the module name, and the symbol must be visible for the import
// to find it. Null is the failure value an init function has to return.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__store_adapter_test() {
  using namespace kelvo::py;
  return guard(
      [] {
        Module m(check(PyModule_Create(&def)));
        install_shutdown_hook(m.get());
        m.add_function(function<store_put>("store_put", "(key, target, item)"));
        m.add_function(function<store_list>("store_list", "(key, target, scope, ns, limit)"));
        m.add_function(function<embedder_dim>("embedder_dim", "(key, target)"));
        m.add_function(function<embedder_embed>("embedder_embed", "(key, target, text)"));
        m.add_function(function<embedder_embed_batch>("embedder_embed_batch", "(key, target, texts)"));
        // The interpreter needs a reference of its own, apart from the one `m` holds.
        return m.get() ? Py_NewRef(m.get()) : nullptr;
      },
      static_cast<PyObject*>(nullptr));
}
