#pragma once
// Retrievers: a text query in, a ranked list of documents out, each carrying the score that
// says how well it matches.
//
// Retrievers compose: most of this component's retrievers wrap others through this one
// interface (fusion over several, filtering, re-ranking, swapping children for parents), and
// Python objects implement it through the bindings' adapter. Implementations are held by
// std::shared_ptr and shared between threads; any number of retrievals may run at once.
// Arguments are taken by value because the returned Task is lazy. A wrapping retriever hands
// the caller's context to the retrievers it calls, unchanged.
//
//   retriever::RetrieverPtr bm25 = std::make_shared<retriever::Bm25Retriever>(5);
//   Result<std::vector<Document>> hits = co_await bm25->retrieve("cats", CallContext::defaults());
#include <memory>
#include <string>
#include <vector>

#include "callable/call_context.hpp"
#include "core/document.hpp"
#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::retriever {

using Documents = std::vector<Document>;

class Retriever {
 public:
  virtual ~Retriever();
  virtual Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) = 0;
};

using RetrieverPtr = std::shared_ptr<Retriever>;

}  // namespace kelvo::retriever
