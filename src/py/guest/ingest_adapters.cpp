#include "py/guest/ingest_adapters.hpp"

#include <boost/asio/awaitable.hpp>

#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/factory_call.hpp"
#include "py/ingest_classes.hpp"
#include "runtime/block_on.hpp"

namespace kelvo::py::guest {
namespace {

// The instance's `split`, called with the document; a coroutine it returns is closed and
// refused, since a split is synchronous and must not leave unawaited work behind.
// self is the registered target.
PyObject* forward_split(PyObject* target, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guard(
      [&]() -> PyObject* {
        Ref instance = resolve_instance(target, "split", Resolve::MethodOrFactoryOrTarget);
        Ref fn = check(PyObject_GetAttrString(instance.get(), "split"));
        Ref returned = check(PyObject_Vectorcall(fn.get(), args, static_cast<std::size_t>(nargs), nullptr));
        if (is_coroutine(returned.get())) {
          Ref closed = Ref::steal(PyObject_CallMethod(returned.get(), "close", nullptr));
          if (!closed) PyErr_Clear();
          raise(PyExc_TypeError, "split must return an iterable of Document, not a coroutine (it runs synchronously)");
        }
        return returned.release();
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef forward_split_def = {"split",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_split)),
                                 METH_FASTCALL, nullptr};

embed::Embedding embedding_of(PyObject* obj) { return from_py<std::vector<float>>(obj); }

}  // namespace

GuestLoader::GuestLoader(GuestTarget target)
    : forward_(awaiting_forwarder(target, {"load"}, Resolve::MethodOrFactoryOrTarget)) {}

Task<Result<ingest::Documents>> GuestLoader::load() {
  auto call = invoke_factory<ingest::Documents>(forward_, "load", "py loader", [] { return std::vector<Ref>{}; },
                                                &ingest_documents_from_iterable);
  co_return co_await std::move(call);
}

GuestSplitter::GuestSplitter(GuestTarget target)
    : forward_(GuestRef(check(PyCFunction_New(&forward_split_def, target.get())))) {}

Task<Result<ingest::Documents>> GuestSplitter::split_async(Document doc) const {
  auto out = std::make_shared<ingest::Documents>();
  ReadResult reader = [out](PyObject* value) -> GuestResult {
    try {
      *out = ingest_documents_from_iterable(value);
      return GuestResult(boost::system::in_place_value, json::Value());
    } catch (const PyErrorSet&) {
      return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result));
    }
  };
  auto call = invoke_guest_reading(
      forward_, "split", [&doc] { return std::vector<Ref>{new_instance(IngestDocument{doc})}; }, Resolve::Target,
      std::move(reader));
  GuestResult r = co_await std::move(call);
  if (!r) co_return factory_error(r.error(), FactoryLabels("py splitter"));
  co_return std::move(*out);
}

Result<ingest::Documents> GuestSplitter::split(const Document& doc) const {
  if (runtime::Runtime::current() != nullptr) {
    return AgentError::internal("py splitter: cannot wait for Python on a runtime thread; use the asynchronous split");
  }
  auto wait = [&] { return runtime::block_on(bindings_runtime(), split_async(doc)); };
  std::optional<runtime::JoinResult<Result<ingest::Documents>>> joined;
  if (PyGILState_Check()) {
    WithoutGil nogil;  // the guest pool needs it to run the Python method
    joined.emplace(wait());
  } else {
    joined.emplace(wait());
  }
  if (!*joined) return AgentError::internal("py splitter: " + joined->error().to_string());
  return std::move(**joined);
}

GuestKvCache::GuestKvCache(GuestTarget target)
    : forward_(awaiting_forwarder(target, {"get", "put"}, Resolve::MethodOrFactoryOrTarget)) {}

Task<Result<std::optional<embed::Embedding>>> GuestKvCache::get(std::string key) {
  auto call = invoke_factory<std::optional<embed::Embedding>>(
      forward_, "get", "py kv_cache get", [&key] { return std::vector<Ref>{to_py_str(key)}; },
      [](PyObject* r) -> std::optional<embed::Embedding> {
        if (r == Py_None) return std::nullopt;
        return embedding_of(r);
      });
  co_return co_await std::move(call);
}

Task<Result<void>> GuestKvCache::put(std::string key, embed::Embedding value) {
  auto call = invoke_factory_dropping(forward_, "put", "py kv_cache put",
                                      [&] { return std::vector<Ref>{to_py_str(key), to_py(value)}; });
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
