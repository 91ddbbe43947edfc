#include "py/guest/factory_stores.hpp"

#include "py/core_classes.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/factory_call.hpp"
#include "py/memory_classes.hpp"

namespace kelvo::py::guest {
namespace {

Ref namespace_arg(const memory::Namespace& ns) { return new_instance(ns); }

Ref embedding_arg(const std::optional<embed::Embedding>& e) {
  if (!e) return Ref::borrow(Py_None);
  return to_py(*e);
}

// Every element of an iterable, converted in iteration order; the first failure ends it.
template <class T, class Convert>
std::vector<T> collect(PyObject* iterable, Convert convert) {
  Ref it = check(PyObject_GetIter(iterable));
  std::vector<T> out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref element = Ref::steal(raw);
    out.push_back(convert(element.get()));
  }
  if (PyErr_Occurred()) rethrow_pending();
  return out;
}

template <class T>
T record_of(PyObject* obj) {
  return *Borrowed<T>(obj);
}

// A namespace read back from Python: a sequence of str, never a str itself.
memory::Namespace namespace_of(PyObject* obj) { return memory::Namespace{from_py<std::vector<std::string>>(obj)}; }

}  // namespace

Task<Result<void>> FactoryMemoryStore::put(MemoryItem item) {
  auto called = co_await invoke_factory(target_, "put", "py memory put",
                                        [&item] { return std::vector<Ref>{new_instance(item)}; });
  if (!called) co_return called.error();
  co_return Result<void>();
}

Task<Result<std::vector<MemoryItem>>> FactoryMemoryStore::list(MemoryNamespace ns, std::uint64_t limit) {
  auto called = co_await invoke_factory(target_, "list", "py memory list",
                                        [&] { return std::vector<Ref>{new_instance(ns), to_py(limit)}; });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py memory list",
                                [](PyObject* r) { return collect<MemoryItem>(r, &record_of<MemoryItem>); });
}

Task<Result<void>> GuestLongStore::put(memory::Namespace ns, std::string key, json::Value value,
                                       std::optional<embed::Embedding> embedding) {
  auto called = co_await invoke_factory(target_, "put", "py long_store put", [&] {
    return std::vector<Ref>{namespace_arg(ns), to_py_str(key), json_to_py(value), embedding_arg(embedding)};
  });
  if (!called) co_return called.error();
  co_return Result<void>();
}

Task<Result<std::optional<memory::StoreItem>>> GuestLongStore::get(memory::Namespace ns, std::string key) {
  auto called = co_await invoke_factory(target_, "get", "py long_store get",
                                        [&] { return std::vector<Ref>{namespace_arg(ns), to_py_str(key)}; });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py long_store get", [](PyObject* r) -> std::optional<memory::StoreItem> {
    if (r == Py_None) return std::nullopt;
    return record_of<memory::StoreItem>(r);
  });
}

Task<Result<void>> GuestLongStore::delete_(memory::Namespace ns, std::string key) {
  auto called = co_await invoke_factory(target_, "delete", "py long_store delete",
                                        [&] { return std::vector<Ref>{namespace_arg(ns), to_py_str(key)}; });
  if (!called) co_return called.error();
  co_return Result<void>();
}

Task<Result<std::vector<memory::StoreItem>>> GuestLongStore::search(memory::Namespace ns, std::uint64_t top_k,
                                                                    std::optional<embed::Embedding> query) {
  // The guest protocol takes the query before top_k.
  auto called = co_await invoke_factory(target_, "search", "py long_store search", [&] {
    return std::vector<Ref>{namespace_arg(ns), embedding_arg(query), to_py(top_k)};
  });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py long_store search", [](PyObject* r) {
    return collect<memory::StoreItem>(r, &record_of<memory::StoreItem>);
  });
}

Task<Result<std::vector<memory::Namespace>>> GuestLongStore::list_namespaces(memory::Namespace prefix) {
  auto called = co_await invoke_factory(target_, "list_namespaces", "py long_store list_namespaces",
                                        [&] { return std::vector<Ref>{namespace_arg(prefix)}; });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py long_store list_namespaces",
                                [](PyObject* r) { return collect<memory::Namespace>(r, &namespace_of); });
}

}  // namespace kelvo::py::guest
