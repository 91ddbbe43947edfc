/*
 * Serves a registered Python object as a document loader, splitter or embedding cache. Loader and
 * cache calls pass through the factory helpers, which take an argument builder and, where an
 * answer is wanted, a converter for it. The splitter supplies its own reader, because a returned
 * coroutine has to be refused instead of awaited. Its blocking form runs the asynchronous one on
 * the bindings runtime and so must not be entered from a runtime thread.
 */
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


embed::Embedding embedding_of(PyObject* obj) { return from_py<std::vector<float>>(obj); }

}  // namespace

GuestLoader::GuestLoader(GuestTarget target)
    : target_(std::move(target)) {}

Task<Result<ingest::Documents>> GuestLoader::load() {
  auto call = invoke_factory<ingest::Documents>(target_, "load", "py loader", [] { return std::vector<Ref>{}; },
                                                &ingest_documents_from_iterable);
  co_return co_await std::move(call);
}

GuestSplitter::GuestSplitter(GuestTarget target) : target_(std::move(target)) {}

Task<Result<ingest::Documents>> GuestSplitter::split_async(Document doc) const {
  // The reader holds a share of this slot, so what it writes to does not depend on the coroutine
  // frame.
  auto out = std::make_shared<ingest::Documents>();
  ReadResult reader = [out](PyObject* value) -> GuestResult {
    try {
      if (is_coroutine(value)) {
        // A split is synchronous and must not leave unawaited work behind: the coroutine is
        // closed and refused as a failure of the call.
        Ref closed = Ref::steal(PyObject_CallMethod(value, "close", nullptr));
        // An error from close() is dropped so that the TypeError raised next is the one reported.
        if (!closed) PyErr_Clear();
        raise(PyExc_TypeError, "split must return an iterable of Document, not a coroutine (it runs synchronously)");
      }
    } catch (const PyErrorSet&) {
      // Step Call gives the prefix "py splitter"; a failed conversion below uses step Result and
      // gives "py splitter result".
      return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Call));
    }
    try {
      *out = ingest_documents_from_iterable(value);
      // The documents travel through the slot; this null value only signals success.
      return GuestResult(boost::system::in_place_value, json::Value());
    } catch (const PyErrorSet&) {
      return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result));
    }
  };
  auto call = invoke_guest_call(
      target_, "split", [&doc] { return std::vector<Ref>{new_instance(IngestDocument{doc})}; },
      GuestCallSpec{Resolve::MethodOrFactoryOrTarget, Awaiting::Nothing, std::move(reader), nullptr});
  GuestResult r = co_await std::move(call);
  if (!r) co_return factory_error(r.error(), FactoryLabels("py splitter"));
  co_return std::move(*out);
}

Result<ingest::Documents> GuestSplitter::split(const Document& doc) const {
  // Waiting here would occupy a thread that the awaited work may itself need.
  if (runtime::Runtime::current() != nullptr) {
    return AgentError::internal("py splitter: cannot wait for Python on a runtime thread; use the asynchronous split");
  }
  auto wait = [&] { return runtime::block_on(bindings_runtime(), split_async(doc)); };
  // Declared outside the branches so the outcome survives the scope in which the GIL is released.
  std::optional<runtime::JoinResult<Result<ingest::Documents>>> joined;
  if (PyGILState_Check()) {
    WithoutGil nogil;  // the guest pool needs it to run the Python method
    joined.emplace(wait());
  } else {
    joined.emplace(wait());
  }
  // Two layers are unpacked: the outer one tells whether the blocked task could be joined, the
  // inner one is the split's own result, which keeps its error text.
  if (!*joined) return AgentError::internal("py splitter: " + joined->error().to_string());
  return std::move(**joined);
}

GuestKvCache::GuestKvCache(GuestTarget target)
    : target_(std::move(target)) {}

Task<Result<std::optional<embed::Embedding>>> GuestKvCache::get(std::string key) {
  auto call = invoke_factory<std::optional<embed::Embedding>>(
      target_, "get", "py kv_cache get", [&key] { return std::vector<Ref>{to_py_str(key)}; },
      [](PyObject* r) -> std::optional<embed::Embedding> {
        // Only None is a miss; any other answer must convert to floats or the call fails.
        if (r == Py_None) return std::nullopt;
        return embedding_of(r);
      });
  co_return co_await std::move(call);
}

Task<Result<void>> GuestKvCache::put(std::string key, embed::Embedding value) {
  // The builder refers to this coroutine's own parameters, which stay in its frame while it waits.
  auto call = invoke_factory_dropping(target_, "put", "py kv_cache put",
                                      [&] { return std::vector<Ref>{to_py_str(key), to_py(value)}; });
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
