#pragma once
// Few-shot prompting: worked examples, the selectors that choose which go into a prompt, and
// the template that renders the chosen examples before the prompt itself.
//
// Selectors are immutable and shared; select() may run concurrently. The returned Task is
// lazy: the variables passed by reference must outlive it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "embed/embedder.hpp"
#include "instruction/template.hpp"
#include "runtime/task.hpp"

namespace kelvo::instruction {

struct Example {
  Variables vars;
  std::uint32_t estimated_tokens = 0;
  std::string query_text;
};

class ExampleSelector {
 public:
  virtual ~ExampleSelector() = default;
  virtual Task<Result<std::vector<Example>>> select(const Variables& vars) const = 0;
};

using ExampleSelectorPtr = std::shared_ptr<const ExampleSelector>;

// The longest leading run of examples whose estimates add up to at most max_tokens; a later
// example that would still fit is not taken once one has stopped the walk. The variables are
// not used; never fails.
class LengthBasedSelector final : public ExampleSelector {
 public:
  LengthBasedSelector(std::vector<Example> examples, std::uint32_t max_tokens)
      : examples_(std::move(examples)), max_tokens_(max_tokens) {}
  Task<Result<std::vector<Example>>> select(const Variables& vars) const override;
  std::vector<Example> pick() const;

 private:
  std::vector<Example> examples_;
  std::uint32_t max_tokens_;
};

// The top_k examples whose query_text embeds closest (cosine) to the variable query_key.
// The query and every example are embedded on each select, one call after another; an
// example whose vector differs in length from the query's, or is empty, scores 0. Ties keep
// the stored order; NaN scores rank last. A missing or non-string query variable fails with the
// Internal error "missing var '{query_key}'"; embedder failures pass through.
class SemanticSimilaritySelector final : public ExampleSelector {
 public:
  SemanticSimilaritySelector(std::vector<Example> examples, embed::EmbedderPtr embedder, std::string query_key,
                             std::size_t top_k)
      : examples_(std::move(examples)), embedder_(std::move(embedder)), query_key_(std::move(query_key)), top_k_(top_k) {}
  Task<Result<std::vector<Example>>> select(const Variables& vars) const override;

 private:
  std::vector<Example> examples_;
  embed::EmbedderPtr embedder_;
  std::string query_key_;
  std::size_t top_k_;
};

// Dot product over the product of the two Euclidean norms, in 32-bit floats summed in index
// order; 0 when the lengths differ, are 0, or either norm is 0.
float example_similarity(const embed::Embedding& a, const embed::Embedding& b);

struct FewShotChatTemplate {
  ChatPromptTemplate formatter;
  ChatPromptTemplate example_template;
  ExampleSelectorPtr selector;

  // The example template rendered with each selected example's own variables, in the
  // selector's order, then the formatter rendered with `vars`. A selector failure ends it.
  Task<Result<std::vector<RenderedMessage>>> render(Variables vars) const;
};

}  // namespace kelvo::instruction
