/*
 * Adapts a retriever to the Callable interface, turning JSON input into a query and documents into
 * JSON output. The callable's lambda shares ownership of the retriever and forwards each call to a
 * coroutine, which awaits the retrieval and returns its error or the array.
 */
#include "retriever/retriever_callable.hpp"

#include <cmath>

#include "callable/fn_callable.hpp"

namespace kelvo::retriever {

std::string query_of_input(const json::Value& input) {
  if (input.is_string()) return input.get<std::string>();
  if (input.is_object()) {
    auto it = input.find("query");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

json::Value document_to_json(const Document& doc) {
  json::Value out = json::Value::object();
  out["id"] = doc.id;
  out["text"] = doc.text;
  out["page_content"] = doc.text;
  out["metadata"] = doc.metadata;
  // JSON numbers cannot express NaN or infinity.
  if (std::isfinite(doc.score)) {
    out["score"] = static_cast<double>(doc.score);
  } else {
    out["score"] = nullptr;
  }
  return out;
}

namespace {

// A separate function with by-value parameters keeps the retriever and the input in the
// coroutine's own frame; captures of a coroutine lambda would live in the lambda object, which may
// be gone on resumption.
Task<Result<json::Value>> call_retriever(RetrieverPtr retriever, json::Value input, callable::CallContext ctx) {
  auto call = retriever->retrieve(query_of_input(input), std::move(ctx));
  Result<Documents> docs = co_await std::move(call);
  if (!docs) co_return docs.error();
  json::Value out = json::Value::array();
  for (const Document& doc : *docs) out.push_back(document_to_json(doc));
  co_return out;
}

}  // namespace

callable::CallablePtr retriever_callable(RetrieverPtr retriever) {
  return callable::make_fn_callable("retriever", [retriever = std::move(retriever)](json::Value input, callable::CallContext ctx) {
    return call_retriever(retriever, std::move(input), std::move(ctx));
  });
}

}  // namespace kelvo::retriever
