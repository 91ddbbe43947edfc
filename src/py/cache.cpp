// The `cache` submodule: response-cache keys and turns, the in-memory cache, the semantic
// cache, and the factories of the persistent caches this build does not hold.
#include <fmt/format.h>

#include "cache/llm_cache.hpp"
#include "core/format.hpp"
#include "py/await_result.hpp"
#include "py/builders.hpp"
#include "py/core_classes.hpp"
#include "py/embed_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"

namespace kelvo::py {

// Lets Python code look up and store LLM turns in native caches, through two handle classes that
// share one pair of get and put templates. A call converts its key and turn while it still holds
// the GIL, asks the native cache for a task, and passes that task with a shared pointer to the
// cache on to spawn_native, which gives back an asyncio future. The Python result is built only
// after the task has ended. The handles own nothing but that pointer, so a running operation does
// not depend on the Python object it was started from.
struct LlmCacheHandle {
  cache::LlmCachePtr cache;
};
// Keeps the concrete cache type. The field must be called `cache`, as in LlmCacheHandle, because
// cache_get and cache_put read it by that name for either handle.
struct InMemoryLlmCacheHandle {
  std::shared_ptr<cache::InMemoryLlmCache> cache;
};

// The specializations are declared ahead of the functions below because C++ requires an explicit
// specialization to be declared before the first use that would instantiate the primary template.
// Their bodies follow at the end.
template <>
struct ClassTraits<cache::CacheKey> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<cache::CachedTurn> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<LlmCacheHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<InMemoryLlmCacheHandle> {
  static ClassSpec spec();
};

namespace {

using Args_ = PyObject* const*;

constexpr const char kGetDoc[] = "Async cache lookup. Returns `None` on miss, the cached turn on\nhit.";
constexpr const char kPutDoc[] = "Async cache store. No return value.";

// ---------------------------------------------------------------------------------------
// CacheKey and CachedTurn

constexpr Param kKeyParams[] = {{"model"}, {"messages_hash"}, {"sampling_hash"}};
PyObject* key_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CacheKey", kKeyParams, args, kwargs);
  cache::CacheKey key;
  key.model = a.get<std::string>(0);
  // Indexes are positions in kKeyParams. The two hashes have the same type, so swapping them in
  // one place only would still compile and exchange their values.
  key.messages_hash = a.get<std::uint64_t>(1);
  key.sampling_hash = a.get<std::uint64_t>(2);
  return new_instance_of(type, std::move(key));
}
Ref key_model(PyObject* self) { return to_py_str(Borrowed<cache::CacheKey>(self)->model); }
Ref key_messages(PyObject* self) { return to_py(Borrowed<cache::CacheKey>(self)->messages_hash); }
Ref key_sampling(PyObject* self) { return to_py(Borrowed<cache::CacheKey>(self)->sampling_hash); }
Ref key_repr(PyObject* self) {
  Borrowed<cache::CacheKey> k(self);
  return to_py_str(fmt::format("CacheKey(model={}, messages_hash={}, sampling_hash={})", text::debug_quote(k->model),
                               k->messages_hash, k->sampling_hash));
}

constexpr Param kTurnParams[] = {{"text"}, opt("usage"), opt("finish_reason")};
PyObject* turn_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CachedTurn", kTurnParams, args, kwargs);
  cache::CachedTurn turn;
  turn.text = a.get<std::string>(0);
  // Absent and None are treated alike: the field keeps the value that a default-constructed
  // CachedTurn gives it.
  if (!a.none(1)) turn.usage = a.instance<TokenUsage>(1);
  if (!a.none(2)) turn.finish_reason = a.instance<FinishReason>(2);
  return new_instance_of(type, std::move(turn));
}
Ref turn_text(PyObject* self) { return to_py_str(Borrowed<cache::CachedTurn>(self)->text); }
Ref turn_usage(PyObject* self) { return new_instance(Borrowed<cache::CachedTurn>(self)->usage); }
Ref turn_repr(PyObject* self) {
  Borrowed<cache::CachedTurn> t(self);
  return to_py_str(fmt::format("CachedTurn(text={}, usage={})", text::debug_quote(t->text), t->usage.debug()));
}

// ---------------------------------------------------------------------------------------
// get and put, over any cache

Ref turn_or_none(std::optional<cache::CachedTurn> turn) {
  // Passed to spawn_native as `to_py`, so it runs under the GIL and may create objects. A failed
  // lookup does not reach it: await_native raises AgentError first, which keeps an error distinct
  // from a miss.
  if (!turn) return Ref::borrow(Py_None);
  return new_instance(std::move(*turn));
}

constexpr Param kGetParams[] = {{"key"}};
// Arguments are converted before the future exists, so a wrong key type raises at the call itself
// and not at the await.
template <class Handle>
Ref cache_get(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("get", kGetParams, args, nargs, kwnames);
  cache::CacheKey key = a.instance<cache::CacheKey>(0);
  // Copies the shared pointer; the borrow of the Python object ends with this statement and is not
  // held while the lookup runs.
  auto c = Borrowed<Handle>(self)->cache;
  auto work = c->get(std::move(key));
  // `c` goes along as `keep`, so the cache outlives the task even if Python drops its handle in
  // the meantime.
  return spawn_native(c, std::move(work), &turn_or_none);
}

constexpr Param kPutParams[] = {{"key"}, {"value"}};
// Follows the same path as cache_get, but uses the overload for void operations: the future yields
// None, or raises AgentError if the store failed.
template <class Handle>
Ref cache_put(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("put", kPutParams, args, nargs, kwnames);
  cache::CacheKey key = a.instance<cache::CacheKey>(0);
  cache::CachedTurn turn = a.instance<cache::CachedTurn>(1);
  auto c = Borrowed<Handle>(self)->cache;
  auto work = c->put(std::move(key), std::move(turn));
  return spawn_native(c, std::move(work));
}

PyObject* in_memory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("InMemoryLlmCache", {}, args, kwargs);
  // Each construction makes a separate cache, so two instances do not see each other's entries.
  return new_instance_of(type, InMemoryLlmCacheHandle{std::make_shared<cache::InMemoryLlmCache>()});
}

Ref llm_cache_repr(PyObject*) { return to_py_str("LlmCache(handle)"); }
Ref in_memory_repr(PyObject*) { return to_py_str("InMemoryLlmCache(...)"); }

// ---------------------------------------------------------------------------------------
// Module functions

constexpr Param kSemanticParams[] = {{"embedder"}, {"threshold"}};
Ref semantic_llm_cache(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("semantic_llm_cache", kSemanticParams, args, nargs, kwnames);
  embed::EmbedderPtr embedder = a.instance<EmbedderHandle>(0).embedder;
  auto threshold = a.get<float>(1);
  // The threshold has been narrowed to 32 bits: 0.9 from Python arrives as about 0.89999998. The
  // result is wrapped in the general handle, so Python sees an `LlmCache`.
  return new_instance(LlmCacheHandle{std::make_shared<cache::SemanticLlmCache>(std::move(embedder), threshold)});
}

constexpr Param kPathParam[] = {{"_path"}};
Ref sqlite_llm_cache(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("sqlite_llm_cache", kPathParam, args, nargs, kwnames);
  // The value is discarded, but the conversion still matters: an argument of the wrong type is
  // reported as such before the NotImplementedError below.
  a.get<std::string>(0);
  raise(PyExc_NotImplementedError,
        "sqlite_llm_cache: build kelvo-agents-py-bindings with the `cache-sqlite` feature to enable the SQLite LLM "
        "cache backend.");
}

constexpr Param kUrlParam[] = {{"_url"}};
Ref redis_llm_cache(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("redis_llm_cache", kUrlParam, args, nargs, kwnames);
  // Checks the argument type only; no connection is attempted before the error is raised.
  a.get<std::string>(0);
  raise(PyExc_NotImplementedError,
        "redis_llm_cache: build kelvo-agents-py-bindings with the `cache-redis` feature to enable the Redis LLM "
        "cache backend.");
}

// Instantiated once per handle type, which gives each class entry points that borrow its own
// handle while names, signatures and docstrings stay the same.
template <class Handle>
std::vector<PyMethodDef> cache_methods() {
  return {method<cache_get<Handle>>("get", "($self, key)", kGetDoc),
          method<cache_put<Handle>>("put", "($self, key, value)", kPutDoc)};
}

}  // namespace

ClassSpec ClassTraits<cache::CacheKey>::spec() {
  ClassSpec s;
  s.name = "CacheKey";
  s.submodule = "cache";
  s.text_signature = "(model, messages_hash, sampling_hash)";
  s.frozen = false;
  s.getters = {getter<key_model>("model"), getter<key_messages>("messages_hash"), getter<key_sampling>("sampling_hash")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<key_new>)}, {Py_tp_repr, slot(&unary_trampoline<key_repr>)}};
  return s;
}

ClassSpec ClassTraits<cache::CachedTurn>::spec() {
  ClassSpec s;
  s.name = "CachedTurn";
  s.submodule = "cache";
  s.text_signature = "(text, usage=None, finish_reason=None)";
  s.frozen = false;
  s.getters = {getter<turn_text>("text"), getter<turn_usage>("usage")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<turn_new>)}, {Py_tp_repr, slot(&unary_trampoline<turn_repr>)}};
  return s;
}

// Has no Py_tp_new slot: instances come from native code such as semantic_llm_cache, which
// supplies the pointer.
ClassSpec ClassTraits<LlmCacheHandle>::spec() {
  ClassSpec s;
  s.name = "LlmCache";
  s.submodule = "cache";
  s.frozen = false;
  s.methods = cache_methods<LlmCacheHandle>();
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<llm_cache_repr>)}};
  return s;
}

// No base class is set, so in Python this class is not a subclass of `LlmCache`, although both
// offer the same two methods.
ClassSpec ClassTraits<InMemoryLlmCacheHandle>::spec() {
  ClassSpec s;
  s.name = "InMemoryLlmCache";
  s.submodule = "cache";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = cache_methods<InMemoryLlmCacheHandle>();
  s.slots = {{Py_tp_new, slot(&new_trampoline<in_memory_new>)}, {Py_tp_repr, slot(&unary_trampoline<in_memory_repr>)}};
  return s;
}

void build_cache(Module& parent) {
  Module m = Module::create("cache");
  m.add_class<cache::CacheKey>();
  m.add_class<cache::CachedTurn>();
  m.add_class<LlmCacheHandle>();
  m.add_class<InMemoryLlmCacheHandle>();
  m.add_function(function<semantic_llm_cache>(
      "semantic_llm_cache", "(embedder, threshold)",
      "Build a `SemanticLlmCache` backed by `embedder` with cosine\nsimilarity `threshold`. Returns a dyn `LlmCache` "
      "handle."));
  // Registered even though it can only raise, so that looking up the name works and the call
  // explains which build feature is needed.
  m.add_function(function<sqlite_llm_cache>("sqlite_llm_cache", "(_path)"));
  m.add_function(function<redis_llm_cache>("redis_llm_cache", "(_url)"));
  // Attached last: if a step above throws, the parent has not received a half-filled submodule.
  parent.attach(m);
}

}  // namespace kelvo::py
