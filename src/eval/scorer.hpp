#pragma once
// Scoring an actual value against an expected one.
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/record.hpp"
#include "runtime/task.hpp"

namespace kelvo::eval {

struct ScorerOutcome {
  bool passed = false;
  float score = 0.0f;  // no range is imposed
  std::string note;    // empty when none is given

  friend bool operator==(const ScorerOutcome&, const ScorerOutcome&) = default;
};

// Its record form: an object with "passed" (boolean), "score" (number, narrowed to the
// nearest 32-bit float) and "note" (string), all three required, or the array of the three
// in that order; messages name "struct ScorerOutcome".
record::Result<ScorerOutcome> read_outcome(const json::Value& value);

// A scorer never fails: whatever goes wrong becomes a failing outcome whose note says what
// happened. May be called from any thread, concurrently.
class Scorer {
 public:
  virtual ~Scorer() = default;
  virtual Task<ScorerOutcome> score(const json::Value& expected, const json::Value& actual) = 0;
};
using ScorerPtr = std::shared_ptr<Scorer>;

}  // namespace kelvo::eval

template <>
struct kelvo::record::Read<kelvo::eval::ScorerOutcome> {
  static Result<kelvo::eval::ScorerOutcome> read(const Node& node);
};
