#pragma once
// Lowers the scores of old documents.
//
// Each document of the base whose metadata is an object with an integer member "ts_ms"
// (milliseconds since the Unix epoch) has its score multiplied by exp(−decay_rate × age in
// hours), in 32-bit floats; the age is now − ts_ms, 0 for a future time. Any other document
// (no object, no member, a fraction or exponent, an integer above 2^63 − 1) keeps its score.
// The result is sorted by score, highest first, ties in base order; nothing is cut.
#include <cstdint>
#include <functional>

#include "retriever/retriever.hpp"

namespace kelvo::retriever {

class TimeWeightedRetriever final : public Retriever {
 public:
  using Clock = std::function<std::uint64_t()>;
  // The clock defaults to now_ms; tests pass their own.
  TimeWeightedRetriever(RetrieverPtr base, float decay_rate, Clock clock = {});
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  RetrieverPtr base_;
  float decay_rate_;
  Clock clock_;
};

// The age in hours of a document read at `now_ms` (0 when it has no usable "ts_ms").
float age_hours(const json::Value& metadata, std::uint64_t now_ms);

}  // namespace kelvo::retriever
