/*
 * Turns a JSON value into a scoring outcome through a table of three required fields, built once
 * on the first read and reused by later ones; read_outcome only forwards to that reader.
 */
#include "eval/scorer.hpp"

namespace kelvo::record {

Result<eval::ScorerOutcome> Read<eval::ScorerOutcome>::read(const Node& node) {
  static const auto fields = Fields<eval::ScorerOutcome>("struct ScorerOutcome")
                                 .required("passed", &eval::ScorerOutcome::passed)
                                 .required("score", &eval::ScorerOutcome::score)
                                 .required("note", &eval::ScorerOutcome::note);
  return fields.read(node);
}

}  // namespace kelvo::record

namespace kelvo::eval {

record::Result<ScorerOutcome> read_outcome(const json::Value& value) { return record::read<ScorerOutcome>(value); }

}  // namespace kelvo::eval
