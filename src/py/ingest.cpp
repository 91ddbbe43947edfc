// The `ingest` submodule: documents, loaders, splitters and embedding caches (native ones
// and Python objects from the guest registry), the IngestPipeline builder and `ingest`.
#include <fmt/format.h>

#include <optional>

#include "core/format.hpp"
#include "ingest/ingest.hpp"
#include "ingest/recursive_splitter.hpp"
#include "ingest/semantic_splitter.hpp"
#include "memory/long_store.hpp"
#include "py/await_result.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/embed_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/from_factory.hpp"
#include "py/guest/ingest_adapters.hpp"
#include "py/ingest_classes.hpp"
#include "py/memory_classes.hpp"

namespace kelvo::py {

// Takes the documents by value and moves them out one by one, so the list keeps their order and no
// text is copied. PyList_SET_ITEM steals a reference, which is why the new object is released into
// it. An empty input gives an empty list.
Ref ingest_documents_to_py(ingest::Documents docs) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(docs.size())));
  for (std::size_t i = 0; i < docs.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(IngestDocument{std::move(docs[i])}).release());
  }
  return list;
}

// Accepts anything Python can iterate, a generator included. The native document is copied out of
// its Python object, so the caller's Document keeps its text after the result has been moved on.
ingest::Documents ingest_documents_from_iterable(PyObject* iterable) {
  Ref it = check(PyObject_GetIter(iterable));
  ingest::Documents out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref element = Ref::steal(raw);
    // An element of another class makes the borrow throw, and the documents gathered so far are
    // dropped with `out`.
    out.push_back(Borrowed<IngestDocument>(element.get())->doc);
  }
  // PyIter_Next returns null both at the end and when the iterator raised. Without this check an
  // iterator that failed after two documents would pass for a complete list of two.
  if (PyErr_Occurred()) rethrow_pending();
  return out;
}

namespace {

using Args_ = PyObject* const*;

// ---------------------------------------------------------------------------------------
// Document

constexpr Param kDocumentParams[] = {{"id"}, {"text"}, opt("metadata"), opt("score")};
// Builds a Document of the class asked for in `type`. Arguments are converted in parameter order,
// so with several bad ones the first is reported. A metadata of None is stored as JSON null, and a
// missing score as 0.0.
PyObject* document_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Document", kDocumentParams, args, kwargs);
  std::string id = a.get<std::string>(0);
  std::string text = a.get<std::string>(1);
  json::Value metadata = a.none(2) ? json::Value(nullptr) : py_to_json(a[2]);  // the bridge's own error
  const float score = a.given(3) ? a.get<float>(3) : 0.0f;
  return new_instance_of(type, IngestDocument{Document(std::move(id), std::move(text), std::move(metadata), score)});
}

Ref document_id(PyObject* self) { return to_py_str(Borrowed<IngestDocument>(self)->doc.id); }
Ref document_text(PyObject* self) { return to_py_str(Borrowed<IngestDocument>(self)->doc.text); }
Ref document_metadata(PyObject* self) {
  // Copies the metadata in a statement of its own: the temporary borrow ends at the semicolon, so
  // no borrow of this object is held while json_to_py runs.
  json::Value metadata = Borrowed<IngestDocument>(self)->doc.metadata;  // json.loads may run Python code
  return json_to_py(metadata);
}
Ref document_score(PyObject* self) { return to_py(Borrowed<IngestDocument>(self)->doc.score); }
// Shows the size of the text and not the text itself, so a large document stays short in logs. The
// size counts stored bytes, not Python characters: "é" held as UTF-8 shows as 2.
Ref document_repr(PyObject* self) {
  Borrowed<IngestDocument> d(self);
  return to_py_str(fmt::format("Document(id={}, text_len={}, score={})", text::debug_quote(d->doc.id), d->doc.text.size(),
                               text::fixed_f32(d->doc.score, 3)));
}

// ---------------------------------------------------------------------------------------
// CodeLang

const char* code_lang_name(ingest::CodeLang lang) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a language is added. The "?" after the switch is reached just for a value outside the
  // enum's named ones.
  switch (lang) {
    case ingest::CodeLang::Rust: return "Rust";
    case ingest::CodeLang::Python: return "Python";
    case ingest::CodeLang::Js: return "Js";
  }
  return "?";
}
Ref code_lang_repr(PyObject* self) {
  return to_py_str(fmt::format("CodeLang.{}", code_lang_name(*Borrowed<ingest::CodeLang>(self))));
}
// Exposes the enumerator's underlying number through int(). Reordering the native enum therefore
// changes what Python code sees.
Ref code_lang_int(PyObject* self) { return to_py(static_cast<std::uint64_t>(*Borrowed<ingest::CodeLang>(self))); }

// ---------------------------------------------------------------------------------------
// Loader, Splitter, KvCache

template <class Handle>
Ref handle_repr(PyObject*) {
  // The name is read from the class's own spec, so repr and class name cannot drift apart: a
  // LoaderHandle gives "Loader(handle)". The object itself is not looked at, and the whole spec is
  // built for each call.
  return to_py_str(fmt::format("{}(handle)", ClassTraits<Handle>::spec().name));
}

// Copies the shared pointer out, so the borrow of the Python object ends before the task is made.
// That pointer goes to spawn_native beside the task, and ingest_documents_to_py turns the finished
// documents into the awaited list.
Ref loader_load(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Loader.load", {}, args, nargs, kwnames);
  ingest::LoaderPtr loader = Borrowed<LoaderHandle>(self)->loader;
  auto work = loader->load();
  return spawn_native(loader, std::move(work), &ingest_documents_to_py);
}

// Splitters that wait (semantic, Python-backed) run off this thread with the GIL released:
// their embedder or Python method may need it.
Ref split_result(Result<ingest::Documents> r) {
  // raise_error has to leave by throwing, because the next line dereferences the result without
  // another check.
  if (!r) raise_error(Exc::AgentError, r.error());
  return ingest_documents_to_py(std::move(*r));
}

// Splits one document after the other, so the chunks come out in input order: documents that give
// 2, 0 and 3 chunks yield a list of 5. Both parameters are taken by value, which keeps them in the
// coroutine frame across each suspension.
Task<Result<ingest::Documents>> split_each(ingest::SplitterPtr s, ingest::Documents docs) {
  ingest::Documents out;
  for (Document& d : docs) {
    auto one = s->split_async(std::move(d));
    Result<ingest::Documents> part = co_await std::move(one);
    // The first failure ends the loop. Chunks of earlier documents are dropped, so the caller gets
    // either the full list or the error, not a partial result.
    if (!part) co_return part.error();
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  co_return out;
}

constexpr Param kDocParam[] = {{"doc"}};
// Returns the chunks directly, not an awaitable, whichever way the splitter works. A failed split
// goes through split_result and is raised as AgentError.
Ref splitter_split(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Splitter.split", kDocParam, args, nargs, kwnames);
  ingest::SplitterPtr s = Borrowed<SplitterHandle>(self)->splitter;
  // The lambda lets the borrow be initialised in one expression while a wrong type is still caught
  // and reported with the argument's name. prefix_type_error must throw, since that path returns
  // no value.
  Borrowed<IngestDocument> doc = [&] {
    try {
      return Borrowed<IngestDocument>(a[0]);
    } catch (const PyErrorSet&) {
      a.prefix_type_error(0);
    }
  }();
  // A splitter that does not wait runs right here on the borrowed document, which saves a copy and
  // a trip through the runtime.
  if (!s->waits()) return split_result(s->split(doc->doc));
  // split_async is given a document it may consume, so it gets a copy. Moving from the borrowed
  // one would empty the caller's Python object.
  Document copy = doc->doc;
  return split_result(block_on_bindings(s->split_async(std::move(copy))));
}

constexpr Param kDocsParam[] = {{"docs"}};
Ref splitter_split_all(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Splitter.split_all", kDocsParam, args, nargs, kwnames);
  // The vector holds documents by value, so the moves below empty these local values and not the
  // Python objects the caller passed in.
  std::vector<IngestDocument> docs = a.instances<IngestDocument>(0);
  ingest::Documents plain;
  plain.reserve(docs.size());
  for (IngestDocument& d : docs) plain.push_back(std::move(d.doc));
  ingest::SplitterPtr s = Borrowed<SplitterHandle>(self)->splitter;
  // The same choice as in splitter_split. The waiting path goes through split_each, so that a
  // single blocking call covers the whole list instead of one for each document.
  if (!s->waits()) return split_result(s->split_all(plain));
  return split_result(block_on_bindings(split_each(s, std::move(plain))));
}

constexpr Param kKeyParam[] = {{"key"}};
Ref kv_get(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("KvCache.get", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  ingest::KvCachePtr c = Borrowed<KvCacheHandle>(self)->cache;
  auto work = c->get(std::move(key));
  // A missing key is not an error: the awaited result is None, and the caller has to tell it from
  // a stored embedding.
  return spawn_native(c, std::move(work), [](std::optional<embed::Embedding> v) -> Ref {
    if (!v) return Ref::borrow(Py_None);
    return to_py(*v);
  });
}

constexpr Param kPutParams[] = {{"key"}, {"value"}};
Ref kv_put(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("KvCache.put", kPutParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // Values are narrowed to 32-bit floats here. A Python 0.1 is stored as roughly 0.100000001, so
  // comparing a cached vector for exact equality with the original doubles can fail.
  auto value = a.get<std::vector<float>>(1);
  ingest::KvCachePtr c = Borrowed<KvCacheHandle>(self)->cache;
  auto work = c->put(std::move(key), std::move(value));
  return spawn_native(c, std::move(work));
}

// ---------------------------------------------------------------------------------------
// IngestPipeline

struct PipelineBuilder {
  // Stages in the order they were added. The list may stay empty, as pipeline_build does not
  // require a splitter.
  std::vector<ingest::SplitterPtr> splitters;
  // Has an effect just when a cache is set, because pipeline_build passes it to the CachedEmbedder
  // and to nothing else.
  std::string model_id = "default";
  // Empty until namespace() is called; pipeline_build then falls back to a default-constructed
  // Namespace.
  std::optional<memory::Namespace> ns;
  // The loader, embedder and store start out null and are required by pipeline_build. A null cache
  // is valid and means that the embedder is used unwrapped.
  ingest::LoaderPtr loader;
  ingest::KvCachePtr cache;
  embed::EmbedderPtr embedder;
  memory::LongStorePtr store;
};

}  // namespace

// The unnamed namespace is closed for this because a specialisation has to be declared in a
// namespace that encloses the primary template. It stands ahead of the code below so that the
// class functions see it before they use PipelineBuilder.
template <>
struct ClassTraits<PipelineBuilder> {
  static ClassSpec spec();
};

namespace {

PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("IngestPipeline", {}, args, kwargs);
  return new_instance_of(type, PipelineBuilder{});
}

// Converts the one argument, then changes the builder; answers the builder itself.
template <auto Set, const char* Name, const char* Param_>
Ref pipeline_setter(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parameter name comes from a template argument, so each instantiation has its own static
  // table and can be called by position or by that keyword.
  static constexpr Param kParams[] = {{Param_}};
  Args a(Name, kParams, args, nargs, kwnames);
  // Conversion comes before the mutable borrow. A wrong argument throws while the builder is still
  // unchanged, and the borrow is not held while the argument is being read.
  auto value = Set.convert(a);
  BorrowedMut<PipelineBuilder> b(self);
  Set.apply(*b, std::move(value));
  // A new reference to the same object, which makes chaining work. Since nothing is cloned, two
  // variables that hold the result of earlier calls share one builder, and a change through one
  // shows in the other.
  return Ref::borrow(self);
}

// A pair of captureless lambdas used as a template argument. For that the type must stay
// structural: public members, no private state, and no lambda that captures.
template <class Get, class Apply>
struct Setter {
  Get convert;
  Apply apply;
};
// Deduces the two closure types, which have no names that could be written out in a declaration.
template <class Get, class Apply>
constexpr Setter<Get, Apply> setter(Get g, Apply ap) {
  return {g, ap};
}

// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can. The first of each pair is the method name given to Args, the second is the keyword;
// they differ for the cache, which is set with `cache(kv=...)`.
constexpr char kLoaderM[] = "IngestPipeline.loader", kLoaderP[] = "loader";
constexpr char kSplitterM[] = "IngestPipeline.splitter", kSplitterP[] = "splitter";
constexpr char kCacheM[] = "IngestPipeline.cache", kCacheP[] = "kv";
constexpr char kEmbedderM[] = "IngestPipeline.embedder", kEmbedderP[] = "embedder";
constexpr char kStoreM[] = "IngestPipeline.long_store", kStoreP[] = "long_store";
constexpr char kNamespaceM[] = "IngestPipeline.namespace", kNamespaceP[] = "namespace";
constexpr char kModelM[] = "IngestPipeline.model_id", kModelP[] = "model_id";

// Copies the shared pointer out of the handle, so the builder and the Python Loader refer to the
// same native loader.
constexpr auto kSetLoader = setter([](const Args& a) { return a.instance<LoaderHandle>(0).loader; },
                                   [](PipelineBuilder& b, ingest::LoaderPtr v) { b.loader = std::move(v); });
// The one setter that appends. Calling splitter() twice gives two stages, while a second call to
// any of the others replaces the earlier value.
constexpr auto kAddSplitter = setter([](const Args& a) { return a.instance<SplitterHandle>(0).splitter; },
                                     [](PipelineBuilder& b, ingest::SplitterPtr v) { b.splitters.push_back(std::move(v)); });
constexpr auto kSetCache = setter([](const Args& a) { return a.instance<KvCacheHandle>(0).cache; },
                                  [](PipelineBuilder& b, ingest::KvCachePtr v) { b.cache = std::move(v); });
constexpr auto kSetEmbedder = setter([](const Args& a) { return a.instance<EmbedderHandle>(0).embedder; },
                                     [](PipelineBuilder& b, embed::EmbedderPtr v) { b.embedder = std::move(v); });
constexpr auto kSetStore = setter([](const Args& a) { return a.instance<LongStoreHandle>(0).store; },
                                  [](PipelineBuilder& b, memory::LongStorePtr v) { b.store = std::move(v); });
constexpr auto kSetNamespace = setter([](const Args& a) { return a.instance<memory::Namespace>(0); },
                                      [](PipelineBuilder& b, memory::Namespace v) { b.ns = std::move(v); });
constexpr auto kSetModel = setter([](const Args& a) { return a.get<std::string>(0); },
                                  [](PipelineBuilder& b, std::string v) { b.model_id = std::move(v); });

// Reads the builder without changing it, so it can be called again. Pointers and the splitter list
// are copied into the parts, so a splitter added later does not reach a pipeline already built.
// The checks run in a fixed order: on an empty builder the error names the loader.
Ref pipeline_build(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("IngestPipeline.build", {}, args, nargs, kwnames);
  Borrowed<PipelineBuilder> b(self);
  if (!b->loader) raise(PyExc_ValueError, "IngestPipeline.build(): loader is required (.loader(...))");
  if (!b->embedder) raise(PyExc_ValueError, "IngestPipeline.build(): embedder is required (.embedder(...))");
  if (!b->store) raise(PyExc_ValueError, "IngestPipeline.build(): long_store is required (.long_store(...))");
  embed::EmbedderPtr embedder = b->embedder;
  // The wrapping is done here and not in the setters, so cache(), embedder() and model_id() may be
  // called in any order. The builder keeps the plain embedder; otherwise a second build would wrap
  // it twice.
  if (b->cache) embedder = std::make_shared<ingest::CachedEmbedder>(embedder, b->cache, b->model_id);
  ingest::PipelineParts parts{b->loader, b->splitters, std::move(embedder), b->store, b->ns.value_or(memory::Namespace{})};
  return new_instance(CallableHandle{ingest::ingest_pipeline(std::move(parts))});
}

// Flags print as lower-case "true" and "false", not as Python's True and False. A fresh builder
// gives "IngestPipeline(splitters=0, has_loader=false, has_embedder=false, has_store=false)";
// cache, namespace and model_id are not shown.
Ref pipeline_repr(PyObject* self) {
  Borrowed<PipelineBuilder> b(self);
  auto flag = [](bool v) { return v ? "true" : "false"; };
  return to_py_str(fmt::format("IngestPipeline(splitters={}, has_loader={}, has_embedder={}, has_store={})",
                               b->splitters.size(), flag(b->loader != nullptr), flag(b->embedder != nullptr),
                               flag(b->store != nullptr)));
}

// ---------------------------------------------------------------------------------------
// Module functions

constexpr Param kPathsParam[] = {{"paths"}};
// Shared body for loaders that need nothing but a list of paths. The caller passes its own public
// name, so that argument errors mention the function the user called.
template <class L>
Ref path_loader(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
  Args a(name, kPathsParam, args, nargs, kwnames);
  return new_instance(LoaderHandle{std::make_shared<L>(a.get<std::vector<std::string>>(0))});
}
Ref text_loader(PyObject* m, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return path_loader<ingest::TextLoader>(m, args, nargs, kwnames, "text_loader");
}
Ref markdown_loader(PyObject* m, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return path_loader<ingest::MarkdownLoader>(m, args, nargs, kwnames, "markdown_loader");
}

constexpr Param kCsvParams[] = {{"paths"}, opt("text_field")};
Ref csv_loader(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("csv_loader", kCsvParams, args, nargs, kwnames);
  auto paths = a.get<std::vector<std::string>>(0);
  // Without text_field the column called "text" is used.
  std::string field = a.given(1) ? a.get<std::string>(1) : std::string("text");
  return new_instance(LoaderHandle{std::make_shared<ingest::CsvLoader>(std::move(paths), std::move(field))});
}

constexpr Param kJsonParams[] = {{"paths"}, opt("pointer")};
// The pointer argument is converted just to refuse a wrong type and is then dropped: passing
// "/items" builds the same loader as passing nothing.
Ref json_loader(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("json_loader", kJsonParams, args, nargs, kwnames);
  auto paths = a.get<std::vector<std::string>>(0);
  (void)a.get_opt<std::string>(1);  // type-checked, reserved
  return new_instance(LoaderHandle{std::make_shared<ingest::JsonLoader>(std::move(paths))});
}

// The window splitters' size refusals become ValueError.
template <class S>
Ref window_splitter(const char* name, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"chunk_size"}, {"overlap"}};
  Args a(name, kParams, args, nargs, kwnames);
  auto chunk = a.get<std::uint64_t>(0);
  auto overlap = a.get<std::uint64_t>(1);
  // The size rule belongs to S::make, which reports a refusal as a value. Its message becomes the
  // ValueError text, so Python users see the splitter's own wording. The dereference below relies
  // on raise throwing.
  auto made = S::make(chunk, overlap);
  if (!made) raise(PyExc_ValueError, made.error().message());
  return new_instance(SplitterHandle{std::move(*made)});
}
Ref recursive_character_splitter(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_splitter<ingest::RecursiveCharacterSplitter>("recursive_character_splitter", args, nargs, kwnames);
}
Ref token_splitter(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_splitter<ingest::TokenSplitter>("token_splitter", args, nargs, kwnames);
}

// Takes no arguments: the 3 is fixed here and cannot be changed from Python.
Ref markdown_header_splitter(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("markdown_header_splitter", {}, args, nargs, kwnames);
  return new_instance(SplitterHandle{std::make_shared<ingest::MarkdownHeaderSplitter>(3)});
}

constexpr Param kLangParam[] = {{"lang"}};
Ref code_splitter(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("code_splitter", kLangParam, args, nargs, kwnames);
  // Read as a CodeLang instance, so callers pass `CodeLang.Python` and not its name or number.
  const ingest::CodeLang lang = a.instance<ingest::CodeLang>(0);
  return new_instance(SplitterHandle{std::make_shared<ingest::CodeSplitter>(lang)});
}

constexpr Param kSemanticParams[] = {{"embedder"}, opt("threshold"), opt("max_chunk_chars")};
Ref semantic_splitter(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("semantic_splitter", kSemanticParams, args, nargs, kwnames);
  embed::EmbedderPtr e = a.instance<EmbedderHandle>(0).embedder;
  // The defaults 0.75 and 2000 are written again in the signature string in build_ingest; change
  // both places together.
  const float threshold = a.given(1) ? a.get<float>(1) : 0.75f;
  const std::uint64_t max_chars = a.given(2) ? a.get<std::uint64_t>(2) : 2000;
  // The address of bindings_runtime is passed, not its result, so obtaining the runtime is left to
  // the splitter and does not happen here.
  return new_instance(
      SplitterHandle{std::make_shared<ingest::SemanticSplitter>(std::move(e), threshold, max_chars, &bindings_runtime)});
}

// Every call makes a separate cache. To share one between embedders, pass the same KvCache object
// to both.
Ref in_memory_kv_cache(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("in_memory_kv_cache", {}, args, nargs, kwnames);
  return new_instance(KvCacheHandle{std::make_shared<ingest::InMemoryKvCache>()});
}

constexpr Param kCachedParams[] = {{"embedder"}, {"kv"}, opt("model_id")};
// The result is an ordinary embedder handle, so it fits wherever an embedder is taken. Giving it
// to an IngestPipeline that also has a cache set wraps it a second time. The default model_id
// matches the one in PipelineBuilder.
Ref cached_embedder(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("cached_embedder", kCachedParams, args, nargs, kwnames);
  embed::EmbedderPtr e = a.instance<EmbedderHandle>(0).embedder;
  ingest::KvCachePtr kv = a.instance<KvCacheHandle>(1).cache;
  std::string model = a.given(2) ? a.get<std::string>(2) : std::string("default");
  return new_instance(EmbedderHandle{std::make_shared<ingest::CachedEmbedder>(std::move(e), std::move(kv), std::move(model))});
}

constexpr Param kIngestParams[] = {{"store"}, {"namespace"}, {"embedder"}, {"chunks"}};
// Takes chunks as they are: no loader or splitter runs, so text has to be split beforehand. Store
// and embedder are shared with their Python handles, while the documents are local values that are
// moved into the task.
Ref ingest_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ingest", kIngestParams, args, nargs, kwnames);
  memory::LongStorePtr store = a.instance<LongStoreHandle>(0).store;
  memory::Namespace ns = a.instance<memory::Namespace>(1);
  embed::EmbedderPtr e = a.instance<EmbedderHandle>(2).embedder;
  std::vector<IngestDocument> docs = a.instances<IngestDocument>(3);
  ingest::Documents chunks;
  chunks.reserve(docs.size());
  for (IngestDocument& d : docs) chunks.push_back(std::move(d.doc));
  auto work = ingest::ingest(store, std::move(ns), e, std::move(chunks));
  // The count is cast to a fixed 64-bit type so that the conversion to a Python int does not
  // depend on what size_t is on the platform.
  return spawn_native(store, std::move(work), [](std::size_t n) { return to_py(static_cast<std::uint64_t>(n)); });
}

// Arrays for the same reason as the setter names: they are template arguments of from_factory. The
// first of each pair is also the name registered in build_ingest, so both uses stay equal.
constexpr char kLoaderFromFactory[] = "loader_from_factory", kLoaderKind[] = "loader";
constexpr char kSplitterFromFactory[] = "splitter_from_factory", kSplitterKind[] = "splitter";
constexpr char kKvFromFactory[] = "kv_cache_from_factory", kKvKind[] = "kv_cache";

}  // namespace

// The attributes have getters and no setters, so Python code makes a new Document to change one.
// The signature text repeats the defaults that document_new applies and has to follow them.
ClassSpec ClassTraits<IngestDocument>::spec() {
  ClassSpec s;
  s.name = "Document";
  s.submodule = "ingest";
  s.text_signature = "(id, text, metadata=None, score=0.0)";
  s.frozen = false;
  s.getters = {getter<document_id>("id"), getter<document_text>("text"), getter<document_metadata>("metadata"),
               getter<document_score>("score")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<document_new>)}, {Py_tp_repr, slot(&unary_trampoline<document_repr>)}};
  return s;
}

// No Py_tp_new is listed: Python code gets a Loader from the module's loader functions or from
// loader_from_factory.
ClassSpec ClassTraits<LoaderHandle>::spec() {
  ClassSpec s;
  s.name = "Loader";
  s.submodule = "ingest";
  s.frozen = false;
  s.methods = {method<loader_load>("load", "($self)", "`await loader.load()` → `list[Document]`.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<LoaderHandle>>)}};
  return s;
}

// Both methods block until the chunks are ready, unlike Loader.load and the KvCache methods, which
// hand their work to spawn_native.
ClassSpec ClassTraits<SplitterHandle>::spec() {
  ClassSpec s;
  s.name = "Splitter";
  s.submodule = "ingest";
  s.frozen = false;
  s.methods = {method<splitter_split>("split", "($self, doc)", "Synchronous `split(doc) -> list[Document]`."),
               method<splitter_split_all>("split_all", "($self, docs)", "`split_all(docs) -> list[Document]`.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<SplitterHandle>>)}};
  return s;
}

ClassSpec ClassTraits<KvCacheHandle>::spec() {
  ClassSpec s;
  s.name = "KvCache";
  s.submodule = "ingest";
  s.frozen = false;
  s.methods = {method<kv_get>("get", "($self, key)"), method<kv_put>("put", "($self, key, value)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<KvCacheHandle>>)}};
  return s;
}

// A new language needs an entry in class_attrs here as well as a case in code_lang_name. Instances
// compare by value and, being unhashable, cannot be dict keys or set members.
ClassSpec ClassTraits<ingest::CodeLang>::spec() {
  ClassSpec s;
  s.name = "CodeLang";
  s.submodule = "ingest";
  s.frozen = false;
  s.class_attrs = {{"Rust", [] { return new_instance(ingest::CodeLang::Rust); }},
                   {"Python", [] { return new_instance(ingest::CodeLang::Python); }},
                   {"Js", [] { return new_instance(ingest::CodeLang::Js); }}};
  // Equality without a hash: CPython then makes the class unhashable.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<code_lang_repr>)},
             {Py_nb_int, slot(&unary_trampoline<code_lang_int>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<ingest::CodeLang>>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}

// The name given to method() is what Python code calls, while the template arguments supply the
// name used for argument checking and the keyword. Keep the two in step when renaming a setter.
ClassSpec ClassTraits<PipelineBuilder>::spec() {
  ClassSpec s;
  s.name = "IngestPipeline";
  s.submodule = "ingest";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = {
      method<pipeline_setter<kSetLoader, kLoaderM, kLoaderP>>("loader", "($self, loader)",
                                                              "Attach a loader. Required before `.build()`."),
      method<pipeline_setter<kAddSplitter, kSplitterM, kSplitterP>>("splitter", "($self, splitter)",
                                                                    "Chain a splitter stage. Order is preserved."),
      method<pipeline_setter<kSetCache, kCacheM, kCacheP>>(
          "cache", "($self, kv)", "Attach an embedding cache. Wraps the embedder via\n`CachedEmbedder` when both are present."),
      method<pipeline_setter<kSetEmbedder, kEmbedderM, kEmbedderP>>("embedder", "($self, embedder)"),
      method<pipeline_setter<kSetStore, kStoreM, kStoreP>>("long_store", "($self, long_store)"),
      method<pipeline_setter<kSetNamespace, kNamespaceM, kNamespaceP>>(
          "namespace", "($self, namespace)", "Target namespace under which embedded chunks are stored."),
      method<pipeline_setter<kSetModel, kModelM, kModelP>>(
          "model_id", "($self, model_id)", "`model_id` is passed through to `CachedEmbedder` when caching."),
      method<pipeline_build>("build", "($self)",
                             "Freeze the pipeline into a `Callable`. The callable accepts any\ninput (ignored — the "
                             "loader is the source of documents) and\nreturns `{\"chunks\": <n>}` on completion."),
  };
  s.slots = {{Py_tp_new, slot(&new_trampoline<pipeline_new>)}, {Py_tp_repr, slot(&unary_trampoline<pipeline_repr>)}};
  return s;
}

// Fills the submodule first and attaches it to the parent last. Embedder, LongStore, Namespace and
// Callable objects are also taken or returned by these functions, but their classes are not added
// here.
void build_ingest(Module& parent) {
  Module m = Module::create("ingest");
  m.add_class<IngestDocument>();
  m.add_class<LoaderHandle>();
  m.add_class<SplitterHandle>();
  m.add_class<KvCacheHandle>();
  m.add_class<ingest::CodeLang>();
  m.add_class<PipelineBuilder>();
  m.add_function(function<text_loader>("text_loader", "(paths)"));
  m.add_function(function<markdown_loader>("markdown_loader", "(paths)"));
  m.add_function(function<csv_loader>(
      "csv_loader", "(paths, text_field=...)",
      "CSV loader. `text_field` names the header column whose value becomes\neach `Document.text`; remaining columns "
      "land in `metadata`."));
  m.add_function(function<json_loader>(
      "json_loader", "(paths, pointer=None)",
      "JSON loader. Each file must hold a top-level array of objects with an `id`,\na `text` and an optional "
      "`metadata`. `pointer` has no effect yet: it is reserved\nfor later use, since the loader reads only that shape."));
  // Python-backed loaders come out as the same Loader class as the native ones, so the pipeline
  // and `load` treat both alike. The splitter and cache factories below follow the same pattern.
  m.add_function(function<from_factory<LoaderHandle, guest::GuestLoader, kLoaderFromFactory, kLoaderKind>>(
      kLoaderFromFactory, "(key)"));
  m.add_function(function<recursive_character_splitter>("recursive_character_splitter", "(chunk_size, overlap)"));
  m.add_function(function<token_splitter>("token_splitter", "(chunk_size, overlap)"));
  m.add_function(function<markdown_header_splitter>("markdown_header_splitter", "()"));
  m.add_function(function<code_splitter>("code_splitter", "(lang)"));
  m.add_function(function<semantic_splitter>("semantic_splitter", "(embedder, threshold=0.75, max_chunk_chars=2000)"));
  m.add_function(function<from_factory<SplitterHandle, guest::GuestSplitter, kSplitterFromFactory, kSplitterKind>>(
      kSplitterFromFactory, "(key)"));
  m.add_function(function<in_memory_kv_cache>("in_memory_kv_cache", "()"));
  m.add_function(function<from_factory<KvCacheHandle, guest::GuestKvCache, kKvFromFactory, kKvKind>>(kKvFromFactory,
                                                                                                   "(key)"));
  m.add_function(function<cached_embedder>("cached_embedder", "(embedder, kv, model_id=...)"));
  m.add_function(function<ingest_fn>(
      "ingest", "(store, namespace, embedder, chunks)",
      "One-shot helper mirroring `kelvo_agents_ingest::ingest`: push the\ngiven `chunks` through `embedder` and write "
      "each into `store` under\n`namespace`. Returns the number of chunks written."));
  parent.attach(m);
}

}  // namespace kelvo::py
