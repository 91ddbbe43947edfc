#pragma once
// Scripted retrievers and embedders for the retriever tests.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../support/run_task.hpp"
#include "embed/embedder.hpp"
#include "retriever/retriever.hpp"

namespace kelvo::retriever::testing {

using kelvo::testing::run;

inline Document doc(std::string id, float score = 0.0f, std::string text = "", json::Value metadata = nullptr) {
  // An empty text is replaced, so a document made here never has one. This has to come before the
  // id is moved from below.
  if (text.empty()) text = "text of " + id;
  return Document(std::move(id), std::move(text), std::move(metadata), score);
}

inline std::vector<std::string> ids(const Documents& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

inline Documents retrieve(Retriever& r, std::string query) {
  auto result = run(r.retrieve(std::move(query), callable::CallContext::defaults()));
  // Marks the test as failed but lets it go on with an empty list. A test that expects an error
  // runs the task itself.
  if (!result) ADD_FAILURE() << result.error().display();
  return result ? *result : Documents{};
}

// Answers every query with fixed documents (or, per query, other ones) and records the
// queries and the trace of the context it was given.
class ScriptedRetriever final : public Retriever {
 public:
  explicit ScriptedRetriever(Documents answer = {}) : answer_(std::move(answer)) {}
  void answer_for(std::string query, Documents docs) { per_query_[std::move(query)] = std::move(docs); }
  void fail_with(std::string text) { failure_ = std::move(text); }

  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override {
    {
      // The call is logged before the scripted failure is looked at, so failed calls are counted
      // too, and the lock is released before the coroutine returns.
      std::lock_guard lock(mutex_);
      queries_.push_back(query);
      traces_.push_back(ctx.trace);
    }
    // A failure set by fail_with wins over per-query answers, and those win over the default one.
    if (!failure_.empty()) co_return AgentError::internal(failure_);
    if (auto it = per_query_.find(query); it != per_query_.end()) co_return it->second;
    co_return answer_;
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<std::vector<std::string>> traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
  }

 private:
  Documents answer_;
  std::map<std::string, Documents> per_query_;
  std::string failure_;
  // Guards the two logs only; answers and failure are scripted before calls run.
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  std::vector<std::vector<std::string>> traces_;
};

// Embeds texts by a table; an unknown text, or the text named to fail, fails.
class TableEmbedder final : public embed::Embedder {
 public:
  explicit TableEmbedder(std::map<std::string, embed::Embedding> table, std::string failing = "")
      : table_(std::move(table)), failing_(std::move(failing)) {}
  std::size_t dim() const override { return 2; }
  Task<Result<embed::Embedding>> embed(std::string text) override {
    // Counted ahead of both failure paths, so the number covers attempts, not successes.
    ++calls;
    if (text == failing_) co_return AgentError::inference("embedder down");
    auto it = table_.find(text);
    if (it == table_.end()) co_return AgentError::inference("no vector for " + text);
    co_return it->second;
  }
  int calls = 0;

 private:
  std::map<std::string, embed::Embedding> table_;
  std::string failing_;
};

}  // namespace kelvo::retriever::testing
