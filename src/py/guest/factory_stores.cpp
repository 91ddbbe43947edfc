/*
 * Forwards native store operations to a registered Python object, one awaited call per operation.
 * A callable builds the Python arguments, and a reader turns the answer into native values; puts
 * and deletes drop the answer instead. Failures come back as the Internal errors built by
 * factory_error, so the store methods do no error handling of their own.
 */
#include "py/guest/factory_stores.hpp"

#include "py/core_classes.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/factory_call.hpp"
#include "py/memory_classes.hpp"

namespace kelvo::py::guest {
namespace {

Ref namespace_arg(const memory::Namespace& ns) { return new_instance(ns); }

// A missing embedding is still passed, as None, so the arguments after it keep their positions: a
// search without a query calls search(ns, None, top_k).
Ref embedding_arg(const std::optional<embed::Embedding>& e) {
  if (!e) return Ref::borrow(Py_None);
  return to_py(*e);
}

// Every element of an iterable, converted in iteration order; the first failure ends it.
template <class T, class Convert>
std::vector<T> collect(PyObject* iterable, Convert convert) {
  // An object that is not iterable fails here, which the call reports as a result failure, such as
  // "py memory list result: TypeError: ...".
  Ref it = check(PyObject_GetIter(iterable));
  std::vector<T> out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    // PyIter_Next returns a new reference. Owning it at once releases it on each pass, even when
    // convert throws.
    Ref element = Ref::steal(raw);
    out.push_back(convert(element.get()));
  }
  // PyIter_Next returns null both at the end and when the iterator raises. Only the pending error
  // tells them apart; without this test a generator that failed after two items would pass for a
  // complete list of two.
  if (PyErr_Occurred()) rethrow_pending();
  return out;
}

template <class T>
T record_of(PyObject* obj) {
  // Returns by value, so the record outlives the Python reference that collect drops after each
  // element.
  return *Borrowed<T>(obj);
}

// A namespace read back from Python: a sequence of str, never a str itself.
memory::Namespace namespace_of(PyObject* obj) { return memory::Namespace{from_py<std::vector<std::string>>(obj)}; }

}  // namespace

FactoryMemoryStore::FactoryMemoryStore(GuestTarget target)
    : target_(std::move(target)) {}

Task<Result<void>> FactoryMemoryStore::put(MemoryItem item) {
  auto call = invoke_factory_dropping(target_, "put", "py memory put",
                                      [&item] { return std::vector<Ref>{new_instance(item)}; });
  co_return co_await std::move(call);
}

Task<Result<std::vector<MemoryItem>>> FactoryMemoryStore::list(MemoryNamespace ns, std::uint64_t limit) {
  auto call = invoke_factory<std::vector<MemoryItem>>(
      target_, "list", "py memory list", [&] { return std::vector<Ref>{new_instance(ns), to_py(limit)}; },
      [](PyObject* r) { return collect<MemoryItem>(r, &record_of<MemoryItem>); });
  co_return co_await std::move(call);
}

GuestLongStore::GuestLongStore(GuestTarget target)
    : target_(std::move(target)) {}

Task<Result<void>> GuestLongStore::put(memory::Namespace ns, std::string key, json::Value value,
                                       std::optional<embed::Embedding> embedding) {
  auto call = invoke_factory_dropping(target_, "put", "py long_store put", [&] {
    return std::vector<Ref>{namespace_arg(ns), to_py_str(key), json_to_py(value), embedding_arg(embedding)};
  });
  co_return co_await std::move(call);
}

Task<Result<std::optional<memory::StoreItem>>> GuestLongStore::get(memory::Namespace ns, std::string key) {
  auto call = invoke_factory<std::optional<memory::StoreItem>>(
      target_, "get", "py long_store get", [&] { return std::vector<Ref>{namespace_arg(ns), to_py_str(key)}; },
      [](PyObject* r) -> std::optional<memory::StoreItem> {
        // None is a successful answer: invoke_factory then holds an engaged outer optional around
        // an empty inner one, so a missing key stays distinct from a failed call.
        if (r == Py_None) return std::nullopt;
        return record_of<memory::StoreItem>(r);
      });
  co_return co_await std::move(call);
}

Task<Result<void>> GuestLongStore::delete_(memory::Namespace ns, std::string key) {
  // The C++ name has an underscore because delete is a keyword; the Python method is plain
  // "delete".
  auto call = invoke_factory_dropping(target_, "delete", "py long_store delete",
                                      [&] { return std::vector<Ref>{namespace_arg(ns), to_py_str(key)}; });
  co_return co_await std::move(call);
}

Task<Result<std::vector<memory::StoreItem>>> GuestLongStore::search(memory::Namespace ns, std::uint64_t top_k,
                                                                    std::optional<embed::Embedding> query) {
  // The guest protocol takes the query before top_k.
  auto call = invoke_factory<std::vector<memory::StoreItem>>(
      target_, "search", "py long_store search",
      [&] { return std::vector<Ref>{namespace_arg(ns), embedding_arg(query), to_py(top_k)}; },
      [](PyObject* r) { return collect<memory::StoreItem>(r, &record_of<memory::StoreItem>); });
  co_return co_await std::move(call);
}

Task<Result<std::vector<memory::Namespace>>> GuestLongStore::list_namespaces(memory::Namespace prefix) {
  auto call = invoke_factory<std::vector<memory::Namespace>>(
      target_, "list_namespaces", "py long_store list_namespaces",
      [&] { return std::vector<Ref>{namespace_arg(prefix)}; },
      [](PyObject* r) { return collect<memory::Namespace>(r, &namespace_of); });
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
