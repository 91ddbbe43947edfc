#pragma once
// A registered Python object as a native retriever (retriever_from_factory, kind
// "retriever"). Calls follow factory_call.hpp: the instance is the target when it has
// `retrieve`, else what calling the target gives when it is callable, else the target; it is
// resolved again on every call.
//
// Python method called: retrieve(query: str), the context is not passed; an awaitable answer
// is awaited. The answer is iterated; each item is a retriever Document (copied), or an
// object read field by field, its subscript tried before its attribute:
//   id        "id", a str (required)
//   text      subscript "text", subscript "page_content", attribute "text", attribute
//             "page_content": the first that exists, a str (required)
//   metadata  the first of subscript / attribute that exists and is not None, through the
//             JSON bridge; else null
//   score     the same lookup, through float(); else, or when it is no number, 0.0
// A lookup that fails falls through to the next form; a value found with the wrong type
// fails the item. Failures (Internal): "py retriever: {Type}: {message}" for the call,
// "py retriever result: {Type}: {message}" for the answer, and the awaiting texts of
// factory_call.hpp.
#include "py/guest/registry.hpp"
#include "retriever/retriever.hpp"

namespace kelvo::py::guest {

class GuestRetriever final : public retriever::Retriever {
 public:
  // Requires the GIL.
  explicit GuestRetriever(GuestTarget target);
  Task<Result<retriever::Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
