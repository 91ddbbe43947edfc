#pragma once
// Answers with the larger documents that matching chunks came from.
//
// The child retriever searches the chunks; each child whose id maps to a known parent is
// replaced by a copy of that parent carrying the child's score, each parent at most once, at
// the place of its best-ranked child. Children without a mapping, and children mapped to a
// parent that was never given, are left out.
#include <string>
#include <unordered_map>
#include <vector>

#include "retriever/retriever.hpp"

namespace kelvo::retriever {

class ParentDocumentRetriever final : public Retriever {
 public:
  explicit ParentDocumentRetriever(RetrieverPtr child);
  // Stores the parent under its id (replacing an earlier one) and points each child id at
  // it (a child id given again points at the latest parent). Only while building.
  void add(Document parent, const std::vector<std::string>& child_ids);
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  RetrieverPtr child_;
  std::unordered_map<std::string, Document> parents_;
  std::unordered_map<std::string, std::string> child_to_parent_;
};

}  // namespace kelvo::retriever
