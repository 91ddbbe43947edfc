#pragma once
// A Python object registered under the guest kind "scorer", serving as a native scorer.
#include <string>

#include "eval/scorer.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

// Calls the instance's `score(expected, actual)` (the target itself when it has `score`,
// else what calling it with no arguments makes, else the target) and reads the answer: a
// ScorerOutcome instance is copied, anything else is read through JSON as an outcome record.
// A returned coroutine is awaited on the caller's event loop. Never fails: a failure becomes
// the outcome (false, 0.0, "guest scorer {key} {stage}: {Type}: {message}"), the stage being
// "call", "coroutine check", "await" or "result".
class GuestScorer final : public eval::Scorer {
 public:
  GuestScorer(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  Task<eval::ScorerOutcome> score(const json::Value& expected, const json::Value& actual) override;
  const std::string& key() const { return key_; }

 private:
  eval::ScorerOutcome failed(const char* stage, const std::string& text) const;

  std::string key_;
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
