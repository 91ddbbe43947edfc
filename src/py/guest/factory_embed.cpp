#include "py/guest/factory_embed.hpp"

#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/factory_call.hpp"

namespace kelvo::py::guest {
namespace {

// A sequence of numbers (a str is refused, so is an iterator), each narrowed to 32 bits.
embed::Embedding embedding_of(PyObject* obj) { return from_py<std::vector<float>>(obj); }

}  // namespace

FactoryEmbedder::FactoryEmbedder(GuestTarget target)
    : target_(std::move(target)) {}

GuestAnnIndex::GuestAnnIndex(GuestTarget target)
    : target_(std::move(target)) {}

std::size_t FactoryEmbedder::dim() const {
  // The target's own attribute, no instance made; a failure answers 0 and is not reported.
  std::uint64_t answer = 0;
  GuestResult r = call_guest_sync(
      target_, "dim", [] { return std::vector<Ref>{}; }, Resolve::Attribute, [&answer](PyObject* value) {
        try {
          // Exactly an int or an object with __index__: a float or a str is no dimension.
          answer = index_to_u64(value);
        } catch (const PyErrorSet&) {
          PyErr_Clear();
          answer = 0;
        }
        return GuestResult(boost::system::in_place_value, json::Value());
      });
  return r ? static_cast<std::size_t>(answer) : 0;
}

Task<Result<embed::Embedding>> FactoryEmbedder::embed(std::string text) {
  auto call = invoke_factory<embed::Embedding>(target_, "embed", "py embedder",
                                               [&text] { return std::vector<Ref>{to_py_str(text)}; }, &embedding_of);
  co_return co_await std::move(call);
}

Task<Result<void>> GuestAnnIndex::upsert(std::uint64_t id, embed::Embedding vector) {
  auto call = invoke_factory_dropping(target_, "upsert", "py ann upsert",
                                      [&] { return std::vector<Ref>{to_py(id), to_py(vector)}; });
  co_return co_await std::move(call);
}

// A sequence of (id, score) tuples; a list in place of a tuple, or a tuple of another length,
// is refused.
static std::vector<embed::AnnHit> hits_of(PyObject* r) {
  SequenceItems items(r);
  std::vector<embed::AnnHit> hits;
  hits.reserve(static_cast<std::size_t>(items.size()));
  for (PyObject* hit : items) {
    if (!PyTuple_Check(hit)) raise_cannot_convert(hit, "PyTuple");
    if (PyTuple_GET_SIZE(hit) != 2) {
      raise(PyExc_ValueError,
            "expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_GET_SIZE(hit)));
    }
    hits.push_back(embed::AnnHit{from_py<std::uint64_t>(PyTuple_GET_ITEM(hit, 0)),
                                 from_py<float>(PyTuple_GET_ITEM(hit, 1))});
  }
  return hits;
}

Task<Result<std::vector<embed::AnnHit>>> GuestAnnIndex::search(embed::Embedding query, std::uint64_t top_k) {
  auto call = invoke_factory<std::vector<embed::AnnHit>>(
      target_, "search", FactoryLabels("py ann search", "py ann result"), [&] { return std::vector<Ref>{to_py(query), to_py(top_k)}; }, &hits_of);
  co_return co_await std::move(call);
}

Task<Result<std::uint64_t>> GuestAnnIndex::len() {
  auto call = invoke_factory<std::uint64_t>(target_, "len", "py ann len", [] { return std::vector<Ref>{}; },
                                            [](PyObject* r) { return from_py<std::uint64_t>(r); });
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
