/*
 * Loads evaluation suites from YAML or JSON files, writes a starter suite, and scores an output
 * against a case's expected value. Both file formats end in the same record readers, so the
 * required fields are the same for each, and only the error variant tells which format failed.
 * Scorers are plain functions looked up by name; each picks its own key out of the expected value
 * and reports a malformed one as a failed score, not as a HostError.
 */
#include "host/eval_suite.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "host/files.hpp"
#include "host/unique_file.hpp"

// Must be declared before the first use that would instantiate Read for this type, which is why
// both specialisations stand ahead of the loaders.
template <>
struct kelvo::record::Read<kelvo::host::EvalCase> {
  static Result<kelvo::host::EvalCase> read(const Node& node) {
    using kelvo::host::EvalCase;
    // The field table is built on the first call and shared afterwards; C++ makes that
    // initialisation thread-safe.
    static const auto fields = Fields<EvalCase>("struct EvalCase")
                                   .required("id", &EvalCase::id)
                                   .required("input", &EvalCase::input)
                                   .required("expected", &EvalCase::expected);
    return fields.read(node);
  }
};

template <>
struct kelvo::record::Read<kelvo::host::EvalSuite> {
  static Result<kelvo::host::EvalSuite> read(const Node& node) {
    using kelvo::host::EvalSuite;
    static const auto fields = Fields<EvalSuite>("struct EvalSuite")
                                   .required("id", &EvalSuite::id)
                                   .required("scorer", &EvalSuite::scorer)
                                   .optional("description", &EvalSuite::description)
                                   .required("cases", &EvalSuite::cases);
    return fields.read(node);
  }
};

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;

HostError eval_error(std::string message) { return HostError::message(HostErrorKind::Eval, std::move(message)); }

// The part of a file name after its last dot; none for "x", ".x" and "..".
std::optional<std::string> extension_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // The test for ".." is needed because its last dot is at index 1, which the check for a leading
  // dot does not catch. A name ending in a dot, such as "x.", gives an empty extension rather than
  // none.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

CaseScore pass() { return CaseScore{true, 1.0, std::nullopt}; }
CaseScore fail(std::string reason, double score = 0.0) { return CaseScore{false, score, std::move(reason)}; }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += record::debug_quote(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

Result<EvalSuite> load_suite_at(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return text.error();
  const auto ext = extension_of(file);
  // The match is exact, so a file ending in .JSON, or one with no extension at all, is read as
  // YAML.
  if (ext && *ext == "json") {
    auto suite = record::read_text<EvalSuite>(*text);
    if (!suite) return HostError::json(file, suite.error().to_string());
    return std::move(*suite);
  }
  yaml::ReadOptions options;
  options.allow_duplicate_keys = true;  // the record reader names a repeated field
  auto doc = yaml::parse_document(*text, options);
  if (!doc) return HostError::yaml(file, doc.error().to_string());
  const record::Node root(*doc);
  if (root->is_null()) {
    // An empty document reads as a suite with nothing in it.
    static const json::Value kEmpty = json::Value::object();
    // Reading an empty object makes the error name what the suite lacks, where a null root would
    // give only a type mismatch. This branch returns an error in either case.
    auto suite = record::read<EvalSuite>(kEmpty);
    return HostError::yaml(file, suite ? std::string("empty suite") : suite.error().to_string());
  }
  if (!root->is_object()) return HostError::yaml(file, root.invalid_type("struct EvalSuite").to_string());
  auto suite = record::read<EvalSuite>(root);
  if (!suite) return HostError::yaml(file, suite.error().to_string());
  return std::move(*suite);
}

Result<EvalSuite> load_suite(const HostPaths& host, std::string_view suite_id) {
  if (auto ok = check_plain_name(suite_id, "suite id", HostErrorKind::Eval); !ok) return ok.error();
  const fs::path dir = host.evals_dir();
  // The order sets the precedence: with both a .yaml and a .json file for one id, the .yaml is
  // used. The first file found is final, so an error in it is returned and the next extension is
  // not tried. The id inside the file is not compared with suite_id.
  for (const char* ext : {"yaml", "yml", "json"}) {
    fs::path candidate = dir / fmt::format("{}.{}", suite_id, ext);
    if (path_is_file(candidate)) return load_suite_at(candidate);
  }
  return eval_error(fmt::format("no suite `{}` under {}", suite_id, display_path(dir)));
}

Result<std::vector<std::string>> list_suites(const HostPaths& host) {
  auto entries = list_dir(host.evals_dir());
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.utf8) continue;
    const auto ext = e.extension();
    // An id present under two extensions is listed twice.
    if (ext == "yaml" || ext == "yml" || ext == "json") out.emplace_back(e.stem());
  }
  // Sorting is by stem, which can differ from file-name order: "a-b.yaml" comes before "a.yaml"
  // because '-' sorts before '.', but the stem "a" comes before "a-b".
  std::sort(out.begin(), out.end());
  return out;
}

Result<fs::path> scaffold_suite(const HostPaths& host, std::string_view suite_id) {
  if (auto ok = check_plain_name(suite_id, "suite id", HostErrorKind::Eval); !ok) return ok.error();
  for (char32_t cp : text::code_points(suite_id))
    if (text::is_control(cp)) return eval_error(fmt::format("suite id {} holds a control character",
                                                            record::debug_quote(suite_id)));
  const fs::path dir = host.evals_dir();
  if (auto ok = create_dirs(dir); !ok) return ok.error();
  const fs::path target = dir / (std::string(suite_id) + ".yaml");

  json::OrderedValue expected = json::OrderedValue::object();
  // The starter case passes when the output contains "default"; the list sits under the key that
  // score_contains reads.
  expected["contains"] = json::OrderedValue::array({"default"});
  json::OrderedValue identity = json::OrderedValue::object();
  identity["id"] = "identity";
  identity["input"] = "hello";
  identity["expected"] = std::move(expected);
  json::OrderedValue doc = json::OrderedValue::object();
  doc["id"] = std::string(suite_id);
  doc["scorer"] = "contains";
  doc["description"] = "Smoke check.";
  doc["cases"] = json::OrderedValue::array({std::move(identity)});
  const std::string text = yaml::emit(doc);

  auto back = yaml::parse(text);
  // Guards against an id that YAML would take for another type: 123 or true has to come back as a
  // string with the same characters, or no file is written.
  if (!back || !back->is_object() || !(*back)["id"].is_string() || (*back)["id"].get<std::string>() != suite_id)
    return HostError::yaml(target, "the starter suite does not read back as written");

  // Claimed in one step, so a suite written meanwhile by someone else is never replaced.
  auto placed = place_new_file(target, text);
  if (!placed) return placed.error();
  // A false value means the name was already taken, which is kept apart from an I/O failure above.
  if (!*placed) return eval_error(fmt::format("{} already exists", display_path(target)));
  return target;
}

Result<Scorer> builtin_scorer(std::string_view name) {
  if (name == "regex") return &score_regex;
  if (name == "contains") return &score_contains;
  if (name == "excludes") return &score_excludes;
  return eval_error(fmt::format("unknown scorer `{}`", name));
}

// Items that are not strings are dropped without notice, and a missing key, a non-list or a
// non-object gives an empty list. Callers decide what empty means: score_contains fails on it,
// score_excludes passes.
std::vector<std::string> expected_strings(const json::Value& expected, std::string_view key) {
  std::vector<std::string> out;
  if (!expected.is_object()) return out;
  auto it = expected.find(key);
  if (it == expected.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

CaseScore score_regex(const json::Value& expected, std::string_view output) {
  const json::Value* pattern = nullptr;
  if (expected.is_object()) {
    auto it = expected.find("regex");
    // Points into `expected`, so the pattern is not copied.
    if (it != expected.end() && it->is_string()) pattern = &*it;
  }
  if (!pattern) return fail("`regex` expected to be a string");
  const std::string& text = pattern->get_ref<const std::string&>();
  RE2::Options options;
  // A bad pattern is reported in the score below, so RE2 need not log it as well.
  options.set_log_errors(false);
  const RE2 re(text, options);
  if (!re.ok()) return fail(fmt::format("invalid regex `{}`: {}", text, re.error()));
  // A match anywhere in the output is enough; a pattern that must cover the whole output needs its
  // own anchors. The length is passed explicitly because a string_view need not end in a null
  // byte.
  if (RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), re)) return pass();
  return fail(fmt::format("pattern `{}` did not match", text));
}

CaseScore score_contains(const json::Value& expected, std::string_view output) {
  const auto items = expected_strings(expected, "contains");
  if (items.empty()) return fail("`contains` expected to be a non-empty list");
  std::vector<std::string> missing;
  for (const auto& item : items)
    if (output.find(item) == std::string_view::npos) missing.push_back(item);
  if (missing.empty()) return pass();
  const double total = static_cast<double>(items.size());
  return fail(fmt::format("missing {}/{} substring(s): {}", missing.size(), items.size(), quoted_list(missing)),
              (total - static_cast<double>(missing.size())) / total);
}

CaseScore score_excludes(const json::Value& expected, std::string_view output) {
  std::vector<std::string> found;
  for (const auto& item : expected_strings(expected, "excludes"))
    if (output.find(item) != std::string_view::npos) found.push_back(item);
  if (found.empty()) return pass();
  // There is no partial credit here: one forbidden substring scores 0.0, the same as several.
  return fail(fmt::format("forbidden substring(s) appeared: {}", quoted_list(found)));
}

}  // namespace kelvo::host
