/*
 * Decays each score by the document's age and ranks again, since the decay can change the order.
 * The clock is read once per retrieval, after the base has answered, so all documents of a call
 * are measured against the same moment.
 */
#include "retriever/time_weighted.hpp"

#include <cmath>
#include <limits>

#include "core/time.hpp"
#include "retriever/fusion.hpp"

namespace kelvo::retriever {

// An empty std::function throws when called, so an empty clock is replaced here by time::now_ms.
TimeWeightedRetriever::TimeWeightedRetriever(RetrieverPtr base, float decay_rate, Clock clock)
    : base_(std::move(base)), decay_rate_(decay_rate), clock_(clock ? std::move(clock) : Clock(&time::now_ms)) {}

float age_hours(const json::Value& metadata, std::uint64_t now) {
  // An unusable time counts as age 0, which gives the factor exp(0) = 1 for a finite decay rate.
  if (!metadata.is_object()) return 0.0f;
  auto it = metadata.find("ts_ms");
  if (it == metadata.end() || !it->is_number_integer()) return 0.0f;
  __int128 ts;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0.0f;
    ts = static_cast<__int128>(u);
  } else {
    ts = it->get<std::int64_t>();
  }
  // Wide enough for a clock near its limit minus the most negative time.
  const __int128 age_ms = static_cast<__int128>(now) - ts;
  if (age_ms <= 0) return 0.0f;
  return static_cast<float>(age_ms) / 3'600'000.0f;
}

Task<Result<Documents>> TimeWeightedRetriever::retrieve(std::string query, callable::CallContext ctx) {
  auto call = base_->retrieve(std::move(query), std::move(ctx));
  Result<Documents> docs = co_await std::move(call);
  if (!docs) co_return docs.error();
  const std::uint64_t now = clock_();
  for (Document& doc : *docs) {
    // With decay_rate 0.1, an age of 36,000,000 ms is 10 hours and the factor exp(-1), about
    // 0.368, so a score of 2.0 becomes about 0.736.
    doc.score *= std::exp(-(decay_rate_ * age_hours(doc.metadata, now)));
  }
  co_return rank_by_score(std::move(*docs));
}

}  // namespace kelvo::retriever
