#pragma once
// The unit that ingestion produces and retrieval returns: loaders make documents from files,
// splitters cut them into chunk documents, retrievers hand them back with a score.
//
// A plain value: copying deep-copies the metadata tree, and lists of documents keep the order
// in which their documents were produced.
#include <string>
#include <utility>

#include "core/json.hpp"

namespace kelvo {

struct Document {
  std::string id;
  std::string text;
  // Any JSON kind; loaders and splitters produce objects, a document made from Python without
  // metadata holds null.
  json::Value metadata;
  // 0.0 on everything a loader or splitter produces; retrievers fill it in.
  float score = 0.0f;

  Document() = default;
  Document(std::string id, std::string text, json::Value metadata = nullptr, float score = 0.0f)
      : id(std::move(id)), text(std::move(text)), metadata(std::move(metadata)), score(score) {}

  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace kelvo
