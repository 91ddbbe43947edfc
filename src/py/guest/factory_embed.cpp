#include "py/guest/factory_embed.hpp"

#include "py/frame/convert.hpp"
#include "py/guest/factory_call.hpp"

namespace kelvo::py::guest {
namespace {

// A sequence of numbers (a str is refused, so is an iterator), each narrowed to 32 bits.
embed::Embedding embedding_of(PyObject* obj) { return from_py<std::vector<float>>(obj); }

}  // namespace

std::size_t FactoryEmbedder::dim() const try {
  WithGil gil;
  Ref attr = Ref::steal(PyObject_GetAttrString(target_.get(), "dim"));
  std::size_t answer = 0;
  try {
    if (!attr) throw PyErrorSet{};
    Ref value = PyCallable_Check(attr.get()) ? check(PyObject_CallNoArgs(attr.get())) : attr;
    // Exactly an int or an object with __index__: a float or a str is no dimension.
    answer = static_cast<std::size_t>(index_to_u64(value.get()));
  } catch (const PyErrorSet&) {
    answer = 0;
  }
  PyErr_Clear();
  return answer;
} catch (const InterpreterClosing&) {
  return 0;
}

Task<Result<embed::Embedding>> FactoryEmbedder::embed(std::string text) {
  auto called =
      co_await invoke_factory(target_, "embed", "py embedder", [&text] { return std::vector<Ref>{to_py_str(text)}; });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py embedder", &embedding_of);
}

Task<Result<void>> GuestAnnIndex::upsert(std::uint64_t id, embed::Embedding vector) {
  auto called = co_await invoke_factory(target_, "upsert", "py ann upsert",
                                        [&] { return std::vector<Ref>{to_py(id), to_py(vector)}; });
  if (!called) co_return called.error();
  co_return Result<void>();
}

Task<Result<std::vector<embed::AnnHit>>> GuestAnnIndex::search(embed::Embedding query, std::uint64_t top_k) {
  auto called = co_await invoke_factory(target_, "search", "py ann search",
                                        [&] { return std::vector<Ref>{to_py(query), to_py(top_k)}; });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py ann", [](PyObject* r) {
    check_sequence(r);
    Ref fast = check(PySequence_Fast(r, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<embed::AnnHit> hits;
    hits.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* hit = PySequence_Fast_GET_ITEM(fast.get(), i);
      if (!PyTuple_Check(hit)) raise_cannot_convert(hit, "PyTuple");
      if (PyTuple_GET_SIZE(hit) != 2) {
        raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                    std::to_string(PyTuple_GET_SIZE(hit)));
      }
      hits.push_back(embed::AnnHit{from_py<std::uint64_t>(PyTuple_GET_ITEM(hit, 0)),
                                   from_py<float>(PyTuple_GET_ITEM(hit, 1))});
    }
    return hits;
  });
}

Task<Result<std::uint64_t>> GuestAnnIndex::len() {
  auto called = co_await invoke_factory(target_, "len", "py ann len", [] { return std::vector<Ref>{}; });
  if (!called) co_return called.error();
  co_return read_factory_result(*called, "py ann len", [](PyObject* r) { return from_py<std::uint64_t>(r); });
}

}  // namespace kelvo::py::guest
