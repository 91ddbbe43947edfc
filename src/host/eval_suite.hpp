#pragma once
// Evaluation suites: small files in the host's evals folder naming one built-in scorer and
// listing cases (an input text and an expected value), and the three built-in scorers.
//
//   auto suite = load_suite(host, "smoke").value();
//   Scorer score = builtin_scorer(suite.scorer).value();
//   for (auto& c : suite.cases) results.push_back(score(c.expected, respond(c.input)));
//
// Running a suite belongs to the caller (the Python runner). Scorers never fail: a malformed
// expected value or a bad pattern is a failed CaseScore with its reason. Patterns are RE2
// (linear-time matching, so a suite file cannot make a run hang).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

struct EvalCase {
  std::string id;
  std::string input;
  json::Value expected;
};

struct EvalSuite {
  std::string id;
  std::string scorer;
  std::optional<std::string> description;
  std::vector<EvalCase> cases;
};

struct CaseScore {
  bool passed = false;
  double score = 0.0;
  std::optional<std::string> reason;
};

using Scorer = CaseScore (*)(const json::Value& expected, std::string_view output);

// evals/<suite_id>.yaml, .yml or .json, the first that is a regular file.
Result<EvalSuite> load_suite(const HostPaths& host, std::string_view suite_id);
// JSON when the file's extension is exactly "json", YAML otherwise.
Result<EvalSuite> load_suite_at(const std::filesystem::path& file);
// The stems of evals/*.yaml|yml|json, sorted, duplicates kept.
Result<std::vector<std::string>> list_suites(const HostPaths& host);
// Writes a one-case smoke suite to evals/<suite_id>.yaml; refuses to replace anything there.
Result<std::filesystem::path> scaffold_suite(const HostPaths& host, std::string_view suite_id);

// "regex", "contains" or "excludes"; HostError::Eval for any other name.
Result<Scorer> builtin_scorer(std::string_view name);
CaseScore score_regex(const json::Value& expected, std::string_view output);
CaseScore score_contains(const json::Value& expected, std::string_view output);
CaseScore score_excludes(const json::Value& expected, std::string_view output);
// The string elements of the list under `key` of a mapping; empty otherwise.
std::vector<std::string> expected_strings(const json::Value& expected, std::string_view key);

}  // namespace kelvo::host
