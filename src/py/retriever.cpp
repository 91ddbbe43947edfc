// The `retriever` submodule: retrieved documents, the Retriever handle over any native or
// Python-backed retriever, and the constructors of the native retrievers.
#include <fmt/format.h>

#include "core/format.hpp"
#include "py/await_result.hpp"
#include "py/builders.hpp"
#include "py/call_context.hpp"
#include "py/callable_classes.hpp"
#include "py/embed_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/from_factory.hpp"
#include "py/guest/retriever_adapter.hpp"
#include "py/memory_classes.hpp"
#include "py/retriever_classes.hpp"
#include "retriever/bm25.hpp"
#include "retriever/compression.hpp"
#include "retriever/fusion.hpp"
#include "retriever/parent_document.hpp"
#include "retriever/retriever_callable.hpp"
#include "retriever/self_query.hpp"
#include "retriever/time_weighted.hpp"
#include "retriever/vector_retriever.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;

// The suffix list is built when the retriever is, and every entry costs a retrieval per
// query: a count beyond this is a mistake, not a request.
constexpr std::uint64_t kMaxGeneratedVariants = 10'000;

// ---------------------------------------------------------------------------------------
// Document

constexpr Param kDocumentParams[] = {{"id"}, {"page_content"}, opt("metadata"), opt("score")};
// Reads the score before the metadata, so a bad score is reported before any JSON conversion
// starts. An omitted score or metadata leaves the default that Document sets for itself.
PyObject* document_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Document", kDocumentParams, args, kwargs);
  Document doc;
  doc.id = a.get<std::string>(0);
  doc.text = a.get<std::string>(1);
  if (a.given(3)) doc.score = a.get<float>(3);
  if (!a.none(2)) doc.metadata = py_to_json(a[2]);  // the bridge's own error, unprefixed
  return new_instance_of(type, RetrievedDocument{std::move(doc)});
}

Ref document_id(PyObject* self) { return to_py_str(Borrowed<RetrievedDocument>(self)->doc.id); }
Ref document_text(PyObject* self) { return to_py_str(Borrowed<RetrievedDocument>(self)->doc.text); }
Ref document_metadata(PyObject* self) {
  // Copying first ends the borrow within this statement. The conversion then works on a local
  // value, and Python code that it runs can use the same Document freely. The result is also
  // detached: editing the returned dict does not change the document.
  json::Value metadata = Borrowed<RetrievedDocument>(self)->doc.metadata;  // json.loads may run Python code
  return json_to_py(metadata);
}
Ref document_score(PyObject* self) { return to_py(Borrowed<RetrievedDocument>(self)->doc.score); }
Ref document_repr(PyObject* self) {
  // One borrow covers all three reads, so the text describes a single state of the document.
  Borrowed<RetrievedDocument> d(self);
  return to_py_str(fmt::format("Document(id={}, page_content={}, score={})", text::debug_quote(d->doc.id),
                               text::debug_quote(d->doc.text), text::fixed_f32(d->doc.score, 3)));
}

// Takes the documents by value so that each can be moved into its Python object without copying
// text or metadata. The list takes its own reference to each element, and the temporary Ref drops
// the other.
Ref documents_to_py(retriever::Documents docs) {
  Ref list = check(PyList_New(0));
  for (Document& doc : docs) check_status(PyList_Append(list.get(), new_instance(RetrievedDocument{std::move(doc)}).get()));
  return list;
}

// ---------------------------------------------------------------------------------------
// Retriever

Ref wrap(retriever::RetrieverPtr r) { return new_instance(RetrieverHandle{std::move(r)}); }
// Returns a copy of the pointer, so the Python object is borrowed only for this call and not while
// a retrieval runs.
retriever::RetrieverPtr retriever_of(PyObject* self) { return Borrowed<RetrieverHandle>(self)->retriever; }

constexpr Param kRetrieveParams[] = {{"query"}, opt("ctx")};
Ref retriever_retrieve(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("retrieve", kRetrieveParams, args, nargs, kwnames);
  std::string query = a.get<std::string>(0);
  // Query and context are both converted to C++ values here, so a bad argument raises from the
  // call to retrieve itself and not from the await.
  callable::CallContext ctx = py_to_call_context(a[1]);
  retriever::RetrieverPtr r = retriever_of(self);
  // Calling retrieve produces the work, and spawn_native turns it into the awaitable. r is passed
  // along with it because the work comes from a method of that object, which has to outlive it.
  // documents_to_py then converts the finished result into a Python list.
  auto work = r->retrieve(std::move(query), std::move(ctx));
  return spawn_native(r, std::move(work), &documents_to_py);
}

// The callable gets the same underlying retriever through its own pointer, so it works on the one
// this handle uses and not on a copy.
Ref retriever_as_callable(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("as_callable", {}, args, nargs, kwnames);
  return new_instance(CallableHandle{retriever::retriever_callable(retriever_of(self))});
}

// A fixed text, the same for native and Python-backed retrievers. It does not call into the
// wrapped object, so printing a handle runs no guest code.
Ref retriever_repr(PyObject*) { return to_py_str("Retriever(handle)"); }

// ---------------------------------------------------------------------------------------
// Constructors

constexpr Param kVectorParams[] = {{"long_store"}, {"embedder"}, {"namespace"}, {"top_k"}};
Ref vector_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("vector_retriever", kVectorParams, args, nargs, kwnames);
  // The pointers and the namespace are taken out of their Python wrappers here, so the retriever
  // does not depend on those wrappers staying alive. Arguments are read in parameter order, which
  // decides which type error is reported first.
  memory::LongStorePtr store = a.instance<LongStoreHandle>(0).store;
  embed::EmbedderPtr embedder = a.instance<EmbedderHandle>(1).embedder;
  memory::Namespace ns = a.instance<memory::Namespace>(2);
  // Required here, while the BM25 and ensemble constructors fall back to 5 and 10.
  auto top_k = a.get<std::uint64_t>(3);
  return wrap(std::make_shared<retriever::VectorRetriever>(std::move(store), std::move(embedder), std::move(ns), top_k));
}

constexpr Param kBm25Params[] = {{"documents"}, opt("top_k"), opt("k1"), opt("b")};
Ref bm25_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("bm25_retriever", kBm25Params, args, nargs, kwnames);
  // The corpus is read once, at construction. The returned handle has no method for adding
  // documents, so later changes to the Python list do not reach the retriever.
  std::vector<RetrievedDocument> docs = a.instances<RetrievedDocument>(0);
  std::uint64_t top_k = a.given(1) ? a.get<std::uint64_t>(1) : 5;
  // Checked to be numbers, then dropped: the scoring constants are fixed.
  if (a.given(2)) (void)a.get<double>(2);
  if (a.given(3)) (void)a.get<double>(3);
  auto r = std::make_shared<retriever::Bm25Retriever>(top_k);
  // docs is a local vector, so its documents can be moved into the index. It must not be read
  // after this loop.
  for (RetrievedDocument& d : docs) r->add_document(std::move(d.doc));
  return wrap(std::move(r));
}

constexpr Param kMultiQueryParams[] = {{"base"}, opt("n_queries"), opt("variants")};
Ref multi_query_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("multi_query_retriever", kMultiQueryParams, args, nargs, kwnames);
  retriever::RetrieverPtr base = a.instance<RetrieverHandle>(0).retriever;
  // Used in two ways: as the number of suffixes to generate when variants is None, and as an
  // argument to MultiQueryRetriever in both cases. Passing variants therefore does not make it
  // irrelevant.
  std::uint64_t n_queries = a.given(1) ? a.get<std::uint64_t>(1) : 3;
  std::vector<std::string> suffixes;
  // Explicit variants replace the generated ones and are not subject to the limit. An empty list
  // counts as given, so variants=[] yields no suffixes at all and not the three numbered defaults.
  if (!a.none(2)) {
    suffixes = a.get<std::vector<std::string>>(2);
  } else if (n_queries > kMaxGeneratedVariants) {
    // This has to be tested before numbered_suffixes runs, since that call builds the whole list
    // in memory. A count of 10,000 is still accepted; 10,001 raises ValueError.
    raise(PyExc_ValueError,
          fmt::format("multi_query_retriever: n_queries must be at most {} when variants is None, got {}",
                      kMaxGeneratedVariants, n_queries));
  } else {
    suffixes = retriever::StaticSuffixExpander::numbered_suffixes(n_queries);
  }
  auto expander = std::make_shared<retriever::StaticSuffixExpander>(std::move(suffixes));
  return wrap(std::make_shared<retriever::MultiQueryRetriever>(std::move(base), std::move(expander), n_queries));
}

constexpr Param kBaseParam[] = {{"base"}};
// The compressor is fixed here and not offered as a parameter, so all retrievers built by this
// function filter in the same way.
Ref contextual_compression_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("contextual_compression_retriever", kBaseParam, args, nargs, kwnames);
  retriever::RetrieverPtr base = a.instance<RetrieverHandle>(0).retriever;
  return wrap(std::make_shared<retriever::ContextualCompressionRetriever>(
      std::move(base), std::make_shared<retriever::SentenceFilterCompressor>()));
}

// One (parent document, [child ids]) pair; a list in place of the tuple, or a tuple of
// another length, is refused.
std::pair<Document, std::vector<std::string>> mapping_of(PyObject* obj) {
  // PyTuple_Check also accepts subclasses, so a namedtuple of two fields works.
  if (!PyTuple_Check(obj)) raise_cannot_convert(obj, "PyTuple");
  // The length has to be known before the items are read: PyTuple_GET_ITEM does no bounds
  // checking, and a one-element tuple would be read past its end.
  if (PyTuple_GET_SIZE(obj) != 2) {
    raise(PyExc_TypeError, fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(obj)));
  }
  // Copies the document out of its Python object, so the caller's Document keeps its content when
  // the copy is moved into the retriever.
  Document parent = Borrowed<RetrievedDocument>(PyTuple_GET_ITEM(obj, 0))->doc;
  return {std::move(parent), from_py<std::vector<std::string>>(PyTuple_GET_ITEM(obj, 1))};
}

constexpr Param kParentParams[] = {{"child_retriever"}, {"mappings"}};
Ref parent_document_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("parent_document_retriever", kParentParams, args, nargs, kwnames);
  retriever::RetrieverPtr child = a.instance<RetrieverHandle>(0).retriever;
  std::vector<std::pair<Document, std::vector<std::string>>> mappings;
  // The whole argument is converted before the retriever is created, so a bad entry late in the
  // list leaves nothing half built.
  try {
    for (PyObject* item : SequenceItems(a[1])) mappings.push_back(mapping_of(item));
  } catch (const PyErrorSet&) {
    // Index 1 is mappings, so the error names that parameter and not just the faulty item. Control
    // must not continue past this call, because the code below needs the complete list.
    a.prefix_type_error(1);
  }
  auto r = std::make_shared<retriever::ParentDocumentRetriever>(std::move(child));
  // The parent is moved since it is not needed again; the child ids tie the hits of the child
  // retriever back to it.
  for (auto& [parent, children] : mappings) r->add(std::move(parent), children);
  return wrap(std::move(r));
}

constexpr Param kEnsembleParams[] = {{"members"}, opt("top_k"), opt("weights")};
Ref ensemble_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ensemble_retriever", kEnsembleParams, args, nargs, kwnames);
  std::vector<retriever::RetrieverPtr> members;
  // The loop keeps the returned vector alive until it ends. Moving out of its elements empties
  // only those temporaries, so the Python handles passed in remain usable.
  for (RetrieverHandle& h : a.instances<RetrieverHandle>(0)) members.push_back(std::move(h.retriever));
  std::uint64_t top_k = a.given(1) ? a.get<std::uint64_t>(1) : 10;
  // Checked, then dropped: every member counts the same.
  if (!a.none(2)) (void)a.get<std::vector<double>>(2);
  // Reciprocal Rank Fusion adds 1 / (k + rank) for each list a document appears in. With k = 60,
  // second place in two lists gives 2/62, about 0.032, and beats first place in a single list with
  // 1/61, about 0.016.
  return wrap(std::make_shared<retriever::EnsembleRetriever>(std::move(members), top_k,
                                                             retriever::EnsembleRetriever::kDefaultRrfK));
}

// Uses the same one-entry parameter table as contextual_compression_retriever, so a change to
// kBaseParam affects both functions.
Ref self_query_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("self_query_retriever", kBaseParam, args, nargs, kwnames);
  retriever::RetrieverPtr base = a.instance<RetrieverHandle>(0).retriever;
  return wrap(std::make_shared<retriever::SelfQueryRetriever>(std::move(base), std::make_shared<retriever::KeyValueParser>()));
}

constexpr Param kTimeWeightedParams[] = {{"base"}, opt("decay_rate")};
Ref time_weighted_retriever(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("time_weighted_retriever", kTimeWeightedParams, args, nargs, kwnames);
  retriever::RetrieverPtr base = a.instance<RetrieverHandle>(0).retriever;
  // The default is also written in the signature text in build_retriever. Change both together, or
  // help() will show a value that is not used.
  float decay = a.given(1) ? a.get<float>(1) : 0.01f;
  return wrap(std::make_shared<retriever::TimeWeightedRetriever>(std::move(base), decay));
}

constexpr Param kFilterParams[] = {{"base"}, {"embedder"}, opt("threshold")};
Ref embeddings_filter(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("embeddings_filter", kFilterParams, args, nargs, kwnames);
  // The base retriever and the embedder are shared with their Python handles, so one embedder can
  // serve several filters and vector retrievers.
  retriever::RetrieverPtr base = a.instance<RetrieverHandle>(0).retriever;
  embed::EmbedderPtr embedder = a.instance<EmbedderHandle>(1).embedder;
  float threshold = a.given(2) ? a.get<float>(2) : 0.5f;
  return wrap(std::make_shared<retriever::EmbeddingsFilter>(std::move(base), std::move(embedder), threshold));
}

// Named arrays because from_factory takes them as template arguments, and C++ does not accept a
// string literal there. An array with static storage is allowed. kFromFactory also supplies the
// registered Python name, so the two cannot drift apart.
constexpr char kFromFactory[] = "retriever_from_factory", kKind[] = "retriever";

}  // namespace

ClassSpec ClassTraits<RetrievedDocument>::spec() {
  ClassSpec s;
  s.name = "Document";
  s.submodule = "retriever";
  s.text_signature = "(id, page_content, metadata=None, score=0.0)";
  s.doc =
      "Document — the unit a retriever returns. `page_content` is the\n"
      "textual body, `metadata` is an arbitrary JSON-shaped dict.";
  s.frozen = false;
  // page_content and text are two names for the same field, both served by document_text. No
  // setters are given, so a change to a document means building a new one.
  s.getters = {getter<document_id>("id"), getter<document_text>("page_content"), getter<document_text>("text"),
               getter<document_metadata>("metadata"), getter<document_score>("score")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<document_new>)}, {Py_tp_repr, slot(&unary_trampoline<document_repr>)}};
  return s;
}

// All constructors in this file return this one class, so Python code cannot tell a BM25 retriever
// from an ensemble by its type. It also means that any of them can serve as the base or member of
// another. The spec supplies no constructor of its own; handles are created through wrap.
ClassSpec ClassTraits<RetrieverHandle>::spec() {
  ClassSpec s;
  s.name = "Retriever";
  s.submodule = "retriever";
  s.doc =
      "Retriever — the dyn handle over any concrete or guest-defined\n"
      "`Retriever`. `retrieve(query, ctx=None)` returns an awaitable of\n"
      "`list[Document]`. `as_callable()` exposes the same surface as a\n"
      "`Callable` accepting `{\"query\": str}`.";
  s.frozen = false;
  s.methods = {method<retriever_retrieve>("retrieve", "($self, query, ctx=None)"),
               method<retriever_as_callable>("as_callable", "($self)",
                                             "Wrap this retriever as a universal `Callable`. The callable expects an\n"
                                             "input shaped like `{\"query\": str}` (or a bare string) and returns a\n"
                                             "JSON-serialised list of documents.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<retriever_repr>)}};
  return s;
}

// The defaults shown in these signatures repeat the literals in the functions above, such as
// top_k=5 for BM25 and top_k=10 for the ensemble. The code uses its own literals, so the text has
// to be updated by hand.
void build_retriever(Module& parent) {
  Module m = Module::create("retriever");
  m.add_class<RetrievedDocument>();
  m.add_class<RetrieverHandle>();
  m.add_function(function<vector_retriever>("vector_retriever", "(long_store, embedder, namespace, top_k)"));
  m.add_function(function<bm25_retriever>("bm25_retriever", "(documents, top_k=5, k1=1.5, b=0.75)",
                                          "Build a BM25 retriever from an in-memory corpus of `Document`s.\n"
                                          "\n"
                                          "`k1` and `b` are accepted for interface compatibility but are not passed\n"
                                          "on: the underlying BM25 is fixed at k1=1.5, b=0.75."));
  m.add_function(function<multi_query_retriever>("multi_query_retriever", "(base, n_queries=3, variants=None)",
                                                 "MultiQueryRetriever with a static-suffix expander. For real LLM\n"
                                                 "expansion, register a guest expander once `guest.query_expander(...)`\n"
                                                 "lands."));
  m.add_function(function<contextual_compression_retriever>(
      "contextual_compression_retriever", "(base)",
      "Build a `ContextualCompressionRetriever` with the default\n"
      "`SentenceFilterCompressor`. Model-driven extractive compression is not\n"
      "wired through these bindings; the fixed sentence filter is used\n"
      "unconditionally."));
  m.add_function(function<parent_document_retriever>("parent_document_retriever", "(child_retriever, mappings)",
                                                     "Build a `ParentDocumentRetriever`. `mappings` is a list of\n"
                                                     "`(parent_document, [child_ids])` tuples."));
  m.add_function(function<ensemble_retriever>("ensemble_retriever", "(members, top_k=10, weights=None)",
                                              "Build an `EnsembleRetriever` using Reciprocal Rank Fusion (k=60).\n"
                                              "`weights` is accepted for interface compatibility but not passed on:\n"
                                              "the fusion has no per-member weighting."));
  m.add_function(function<self_query_retriever>("self_query_retriever", "(base)",
                                                "`SelfQueryRetriever` with the default `KeyValueParser` (extracts\n"
                                                "`key:value` tokens as a metadata filter). LLM-driven parsing is\n"
                                                "not yet wired through these bindings."));
  m.add_function(function<time_weighted_retriever>("time_weighted_retriever", "(base, decay_rate=0.01)"));
  m.add_function(function<embeddings_filter>("embeddings_filter", "(base, embedder, threshold=0.5)"));
  // Binds the guest adapter to the same handle type as the native retrievers, so a Python-backed
  // retriever offers the same retrieve and as_callable methods.
  m.add_function(function<from_factory<RetrieverHandle, guest::GuestRetriever, kFromFactory, kKind>>(kFromFactory, "(key)"));
  parent.attach(m);
}

}  // namespace kelvo::py
