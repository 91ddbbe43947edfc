// The `embed` submodule: embedders and vector indexes (native ones and Python objects from
// the guest registry) and the embedding tool strategy.
#include <fmt/format.h>

#include "embed/in_memory_ann_index.hpp"
#include "embed/mock_embedder.hpp"
#include "py/await_result.hpp"
#include "py/builders.hpp"
#include "py/embed_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/from_factory.hpp"
#include "py/guest/factory_embed.hpp"
#include "py/guest/registry.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;

// Gives spawn_native one plain function to call on the finished batch; the vectors are taken by
// value, so the converter owns them while it builds the Python result.
Ref vectors_to_py(std::vector<embed::Embedding> vs) { return to_py(vs); }

// ---------------------------------------------------------------------------------------
// Embedder

embed::EmbedderPtr embedder_of(PyObject* self) { return Borrowed<EmbedderHandle>(self)->embedder; }

// Reads the dimension directly and returns an int at once, whereas embed and embed_batch go
// through spawn_native.
Ref embedder_dim(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Embedder.dim", {}, args, nargs, kwnames);
  return to_py(static_cast<std::uint64_t>(embedder_of(self)->dim()));
}

constexpr Param kTextParam[] = {{"text"}};
Ref embedder_embed(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Embedder.embed", kTextParam, args, nargs, kwnames);
  // The text is copied into a native string before any work is created, so the work does not
  // depend on the caller's Python object.
  std::string text = a.get<std::string>(0);
  embed::EmbedderPtr e = embedder_of(self);
  auto work = e->embed(std::move(text));
  // Both the embedder and the work it created go to spawn_native; the lambda turns the finished
  // vector into a Python value.
  return spawn_native(e, std::move(work), [](embed::Embedding v) { return to_py(v); });
}

constexpr Param kTextsParam[] = {{"texts"}};
Ref embedder_embed_batch(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Embedder.embed_batch", kTextsParam, args, nargs, kwnames);
  auto texts = a.get<std::vector<std::string>>(0);
  // Fetched after the conversion, so a bad `texts` argument raises before the embedder is touched.
  embed::EmbedderPtr e = embedder_of(self);
  auto work = e->embed_batch(std::move(texts));
  return spawn_native(e, std::move(work), &vectors_to_py);
}

// For an embedder of dimension 8 this gives `Embedder(dim=8)`.
Ref embedder_repr(PyObject* self) {
  embed::EmbedderPtr e = embedder_of(self);
  return to_py_str(fmt::format("Embedder(dim={})", e->dim()));
}

// ---------------------------------------------------------------------------------------
// AnnIndex

embed::AnnIndexPtr index_of(PyObject* self) { return Borrowed<AnnIndexHandle>(self)->index; }

constexpr Param kUpsertParams[] = {{"id"}, {"vec"}};
// Both arguments become native values first, then the index creates the work. No converter is
// passed to spawn_native, unlike in search and len, as there is no value to turn into a Python
// object.
Ref index_upsert(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AnnIndex.upsert", kUpsertParams, args, nargs, kwnames);
  auto id = a.get<std::uint64_t>(0);
  auto vec = a.get<std::vector<float>>(1);
  embed::AnnIndexPtr idx = index_of(self);
  auto work = idx->upsert(id, std::move(vec));
  return spawn_native(idx, std::move(work));
}

constexpr Param kSearchParams[] = {{"query"}, {"top_k"}};
Ref index_search(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AnnIndex.search", kSearchParams, args, nargs, kwnames);
  auto query = a.get<std::vector<float>>(0);
  auto top_k = a.get<std::uint64_t>(1);
  embed::AnnIndexPtr idx = index_of(self);
  auto work = idx->search(std::move(query), top_k);
  return spawn_native(idx, std::move(work), [](std::vector<embed::AnnHit> hits) -> Ref {
    // PyList_New leaves its slots null until the loop fills them. If a later allocation fails,
    // dropping `list` still frees it correctly, because list deallocation accepts null slots.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(hits.size())));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // PyTuple_Pack takes its own references, so the two temporaries may die at the end of this
      // statement. Hits keep the order the search returned: ids 7 and 3 with scores 0.5 and 0.25
      // become [(7, 0.5), (3, 0.25)].
      Ref pair = check(PyTuple_Pack(2, to_py(hits[i].id).get(), to_py(hits[i].score).get()));
      // PyList_SET_ITEM steals the reference, which is why the pair is released rather than passed
      // with get().
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
  });
}

// The count is obtained through spawned work, so Python receives something to wait on, not an int.
// That is also why this is a method named `len` and not the `__len__` slot, which must return a
// number immediately.
Ref index_len(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AnnIndex.len", {}, args, nargs, kwnames);
  embed::AnnIndexPtr idx = index_of(self);
  auto work = idx->len();
  return spawn_native(idx, std::move(work), [](std::uint64_t n) { return to_py(n); });
}

// A fixed text, since the size is available only through spawned work and a repr has to return its
// string at once.
Ref index_repr(PyObject*) { return to_py_str("AnnIndex(handle)"); }

// ---------------------------------------------------------------------------------------
// Module functions

constexpr Param kDimParam[] = {{"dim"}};
// Two checks guard the dimension, in this order. A dimension too large for memory raises
// MemoryError in require_room, before make runs. Zero passes require_room, which returns early on
// a count of 0, and is then turned into a ValueError by the empty result of make.
Ref mock_embedder(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mock_embedder", kDimParam, args, nargs, kwnames);
  auto dim = a.get<std::uint64_t>(0);
  // Every embedding it makes has `dim` components, and making one cannot fail.
  a.require_room(0, dim, sizeof(float));
  // Dimension 0 has no component to spread a text over.
  auto made = embed::MockEmbedder::make(dim);
  if (!made) raise(PyExc_ValueError, "mock_embedder: dim must be at least 1");
  return new_instance(EmbedderHandle{std::move(*made)});
}

// Wraps a new index in a handle; the concrete type is visible only here, as the methods above
// reach it through AnnIndexPtr.
Ref in_memory_ann_index(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("in_memory_ann_index", kDimParam, args, nargs, kwnames);
  auto dim = a.get<std::uint64_t>(0);
  return new_instance(AnnIndexHandle{std::make_shared<embed::InMemoryAnnIndex>(dim)});
}

// Named arrays with static storage, because these texts are passed to from_factory as template
// arguments and a string literal cannot be one. The first name of each pair also serves as the
// Python function name.
constexpr char kEmbedderFromFactory[] = "embedder_from_factory", kEmbedderKind[] = "embedder";
constexpr char kIndexFromFactory[] = "ann_index_from_factory", kIndexKind[] = "ann_index";

// Offers no tool to the model, whatever the context.
class EmbeddingToolStrategy final : public strategy::ToolStrategy {
 public:
  // An empty list is returned as a success, not as an error, and the token budget is left
  // untouched.
  Task<Result<std::vector<strategy::ToolRef>>> select(const AgentContext&, TokenBudget&) override {
    co_return std::vector<strategy::ToolRef>{};
  }
};

constexpr Param kEmbedderParam[] = {{"_embedder"}};
Ref embedding_tool_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("embedding_tool_strategy", kEmbedderParam, args, nargs, kwnames);
  (void)a.instance<EmbedderHandle>(0);  // checked for interface compatibility, not kept
  // The new strategy has no state and no link to the embedder, so the embedder may be released
  // after this call.
  return new_instance(ToolStrategyHandle{std::make_shared<EmbeddingToolStrategy>()});
}

}  // namespace

// No Py_tp_new slot is listed; instances come from the module functions registered in build_embed.
ClassSpec ClassTraits<EmbedderHandle>::spec() {
  ClassSpec s;
  s.name = "Embedder";
  s.submodule = "embed";
  s.frozen = false;
  s.methods = {method<embedder_dim>("dim", "($self)"), method<embedder_embed>("embed", "($self, text)"),
               method<embedder_embed_batch>("embed_batch", "($self, texts)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<embedder_repr>)}};
  return s;
}

ClassSpec ClassTraits<AnnIndexHandle>::spec() {
  ClassSpec s;
  s.name = "AnnIndex";
  s.submodule = "embed";
  s.frozen = false;
  s.methods = {method<index_upsert>("upsert", "($self, id, vec)"), method<index_search>("search", "($self, query, top_k)"),
               method<index_len>("len", "($self)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<index_repr>)}};
  return s;
}

// Registers both handle classes and the functions that return them, and attaches the submodule to
// the parent only once it is filled.
void build_embed(Module& parent) {
  Module m = Module::create("embed");
  m.add_class<EmbedderHandle>();
  m.add_class<AnnIndexHandle>();
  m.add_function(function<mock_embedder>("mock_embedder", "(dim)"));
  m.add_function(function<from_factory<EmbedderHandle, guest::FactoryEmbedder, kEmbedderFromFactory, kEmbedderKind>>(
      kEmbedderFromFactory, "(key)"));
  m.add_function(function<in_memory_ann_index>("in_memory_ann_index", "(dim)"));
  m.add_function(function<from_factory<AnnIndexHandle, guest::GuestAnnIndex, kIndexFromFactory, kIndexKind>>(
      kIndexFromFactory, "(key)"));
  m.add_function(function<embedding_tool_strategy>("embedding_tool_strategy", "(_embedder)"));
  parent.attach(m);
}

}  // namespace kelvo::py
