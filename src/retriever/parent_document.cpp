/*
 * Swaps the chunks found by a child retriever for their parents. add fills two maps, child id to
 * parent id and parent id to parent, and retrieve follows both for each child in ranked order. No
 * lock guards the maps, so add must not overlap a retrieval.
 */
#include "retriever/parent_document.hpp"

#include <unordered_set>

namespace kelvo::retriever {

ParentDocumentRetriever::ParentDocumentRetriever(RetrieverPtr child) : child_(std::move(child)) {}

void ParentDocumentRetriever::add(Document parent, const std::vector<std::string>& child_ids) {
  for (const std::string& child : child_ids) child_to_parent_[child] = parent.id;
  // The id is copied because both the map key and the stored parent need it.
  std::string id = parent.id;
  parents_.insert_or_assign(std::move(id), std::move(parent));
}

Task<Result<Documents>> ParentDocumentRetriever::retrieve(std::string query, callable::CallContext ctx) {
  auto call = child_->retrieve(std::move(query), std::move(ctx));
  Result<Documents> children = co_await std::move(call);
  if (!children) co_return children.error();
  std::unordered_set<std::string> used;
  Documents out;
  for (const Document& child : *children) {
    auto mapped = child_to_parent_.find(child.id);
    if (mapped == child_to_parent_.end()) continue;
    // A parent id is spent at its first child even when the parent itself is missing.
    if (!used.insert(mapped->second).second) continue;
    auto parent = parents_.find(mapped->second);
    if (parent == parents_.end()) continue;
    // Copied, not moved, since the stored parent must serve later retrievals; only the copy takes
    // the child's score.
    out.push_back(parent->second);
    out.back().score = child.score;
  }
  co_return out;
}

}  // namespace kelvo::retriever
