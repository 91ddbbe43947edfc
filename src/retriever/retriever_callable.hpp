#pragma once
// A retriever as a Callable labelled "retriever", for pipelines and workflows.
//
// The query is the input itself when it is a JSON string, the member "query" of an object
// when that member is a string, and the empty text otherwise. The context is passed to the
// retriever unchanged. The output is an array with one object per document, in the
// retriever's order: {"id", "metadata", "page_content", "score", "text"} (members in key
// order; "text" and "page_content" both hold the text; a score that is not finite is null).
#include "callable/callable.hpp"
#include "retriever/retriever.hpp"

namespace kelvo::retriever {

callable::CallablePtr retriever_callable(RetrieverPtr retriever);

// The query a callable input names.
std::string query_of_input(const json::Value& input);
// The JSON form of a retrieved document.
json::Value document_to_json(const Document& doc);

}  // namespace kelvo::retriever
