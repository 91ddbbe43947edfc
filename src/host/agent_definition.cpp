/*
 * Turns an agent's folder into a runnable agent in two stages. Parsing validates the id before
 * building a path from it, requires the folder and agent.yaml, then collects the Markdown
 * documents, skills and hooks, returning at the first error. Resolving reads no files itself: it
 * asks the definition's accessors, which look into the YAML mapping and fall back to defaults, so
 * a missing model is the one error it raises. Persona data is read with the same lenient lookups.
 */
#include "host/agent_definition.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "host/files.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

namespace {

// The pointer refers into `obj` and is good only while that value lives unchanged. A key whose
// value is null still gives a non-null pointer, so callers must test the kind as well.
const json::Value* find(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another kind counts as absent: a number under `model` gives nothing and is not
// converted to text.
std::optional<std::string> string_of(const json::Value& obj, const char* key) {
  const json::Value* v = find(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer, saturated at `max`.
template <class T>
T unsigned_of(const json::Value& obj, const char* key, T fallback) {
  const json::Value* v = find(obj, key);
  // Negative numbers, fractions and strings all take the fallback rather than zero, so a
  // max_iterations of -3 gives 8.
  if (v == nullptr || !v->is_number_unsigned()) return fallback;
  // The minimum is taken in 64 bits, before the cast. For a 32-bit field 5000000000 becomes
  // 4294967295; casting first would wrap it to 705032704.
  return static_cast<T>(std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<T>::max()));
}

const semver::Version& default_version() {
  // Parsed once, on first use. The result is dereferenced unchecked because the literal is a valid
  // semantic version.
  static const semver::Version v = *semver::parse("0.1.0");
  return v;
}

}  // namespace

std::string AgentDefinition::agent_id() const { return string_of(spec_yaml, "id").value_or(paths.agent_id()); }
std::optional<std::string> AgentDefinition::model() const { return string_of(spec_yaml, "model"); }
std::uint32_t AgentDefinition::max_iterations() const { return unsigned_of<std::uint32_t>(spec_yaml, "max_iterations", 8); }
std::uint32_t AgentDefinition::token_budget() const { return unsigned_of<std::uint32_t>(spec_yaml, "token_budget", 8000); }
std::uint64_t AgentDefinition::time_budget_ms() const {
  return unsigned_of<std::uint64_t>(spec_yaml, "time_budget_ms", 60000);
}
double AgentDefinition::money_budget_usd() const {
  const json::Value* v = find(spec_yaml, "money_budget_usd");
  // Whole numbers pass as well as fractions, so 2 gives 2.0.
  if (v == nullptr || !v->is_number()) return 1.0;
  return v->get<double>();
}
std::string AgentDefinition::skillset_id() const {
  // Builds on the resolved id, not directly on the folder name: folder "ada" with `id: bob` gives
  // "bob-skills".
  return string_of(spec_yaml, "skillset_id").value_or(agent_id() + "-skills");
}
std::string AgentDefinition::skillset_version() const {
  return string_of(spec_yaml, "skillset_version").value_or("0.1.0");
}
semver::Version AgentDefinition::parsed_skillset_version() const {
  auto v = semver::parse(skillset_version());
  return v ? *v : default_version();
}

std::vector<std::string> LoadedAgent::skill_ids() const {
  std::vector<std::string> ids;
  ids.reserve(skillset.skills.size());
  for (const auto& s : skillset.skills) ids.push_back(s.id.value());
  return ids;
}
std::optional<std::string> LoadedAgent::persona_identity() const {
  if (!persona) return std::nullopt;
  return persona->identity;
}
std::optional<std::string> LoadedAgent::persona_tone() const {
  if (!persona) return std::nullopt;
  return persona->style.tone;
}

std::optional<persona::PersonaValue> persona_from_soul(const MarkdownDoc& soul, std::string_view agent_id) {
  // The body decides whether there is a persona, never what it says.
  if (soul.is_empty()) return std::nullopt;
  const json::Value& fm = soul.frontmatter;
  persona::PersonaValue p;
  // Only an absent or non-string identity falls back to the agent id; an empty string in the front
  // matter is kept.
  p.identity = string_of(fm, "identity").value_or(std::string(agent_id));
  if (const json::Value* traits = find(fm, "traits"); traits != nullptr && traits->is_array()) {
    for (const auto& t : *traits) {
      // Entries that are not mappings are skipped, while a mapping without a label or description
      // still adds a trait with empty text. The list can therefore be shorter than the one in the
      // file.
      if (!t.is_object()) continue;
      persona::TraitFragment f;
      f.label = string_of(t, "label").value_or("");
      f.description = string_of(t, "description").value_or("");
      const json::Value* w = find(t, "weight");
      f.weight = w != nullptr && w->is_number() ? static_cast<float>(w->get<double>()) : 1.0f;
      p.salient_traits.push_back(std::move(f));
    }
  }
  if (const json::Value* style = find(fm, "style"); style != nullptr && style->is_object() && !style->empty()) {
    p.style.tone = string_of(*style, "tone");
    p.style.register_ = string_of(*style, "register");
    if (const json::Value* v = find(*style, "verbosity"); v != nullptr && v->is_number_unsigned()) {
      // Clamped before narrowing to eight bits: 300 becomes 255, where a bare cast would give 44.
      // Values that are not unsigned integers leave the field at its initial value.
      p.style.verbosity = static_cast<std::uint8_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 255));
    }
  }
  if (const json::Value* meta = find(fm, "metadata"); meta != nullptr && meta->is_object() && !meta->empty()) {
    p.metadata.framework = string_of(*meta, "framework");
  }
  return p;
}

Result<AgentDefinition> AgentLoader::parse(std::string_view agent_id) const {
  // Must come first, because the id becomes part of the folder path on the next line.
  if (auto ok = check_plain_name(agent_id, "agent id"); !ok) return ok.error();
  AgentDefinition def{config_.paths.agent(std::string(agent_id)), {}, {}, {}, {}, {}, {}, json::Value::object()};
  const AgentPaths& paths = def.paths;
  if (!path_is_dir(paths.dir())) return HostError::agent_not_found(std::string(agent_id), paths.dir());
  fs::path yaml_path = paths.agent_yaml();
  if (!path_is_file(yaml_path)) return HostError::agent_spec(fmt::format("missing {}", display_path(yaml_path)));
  auto text = read_text(yaml_path);
  if (!text) return text.error();
  // Blank text and a null document both leave spec_yaml as the empty object set above, so an empty
  // agent.yaml parses and the accessors give their defaults.
  if (!text::trim(*text).empty()) {
    auto doc = read_yaml(*text, yaml_path);
    if (!doc) return doc.error();
    const json::Value& top = doc->root();
    if (!top.is_null()) {
      // A root that carries a tag is refused even when it is a mapping.
      if (!top.is_object() || !root_tag(*doc).empty()) {
        return HostError::agent_spec(fmt::format("{}: top-level must be a YAML mapping", display_path(yaml_path)));
      }
      def.spec_yaml = string_keyed(*doc, top);
    }
  }
  // Each pair joins a member of `def` with its file. The pointers let the loop fill the members in
  // place, and an error in one document ends the parse.
  for (auto [doc, file] : {std::pair{&def.soul, paths.soul_md()}, std::pair{&def.rules, paths.rules_md()},
                           std::pair{&def.memory, paths.memory_md()}, std::pair{&def.user, paths.user_md()}}) {
    auto read = MarkdownDoc::read(file);
    if (!read) return read.error();
    *doc = std::move(*read);
  }
  auto skills = read_skills(paths.skills_dir());
  if (!skills) return skills.error();
  def.skills = std::move(*skills);
  auto hooks = load_hooks(paths.hooks_dir());
  if (!hooks) return hooks.error();
  def.hooks = std::move(*hooks);
  return def;
}

Result<LoadedAgent> AgentLoader::load(std::string_view agent_id) const {
  auto def = parse(agent_id);
  if (!def) return def.error();
  return resolve(std::move(*def));
}

Result<LoadedAgent> AgentLoader::resolve(AgentDefinition definition) const {
  // `definition` is moved from here, so everything below reads through `d`, which refers to the
  // copy stored in the result.
  LoadedAgent a{std::move(definition)};
  const AgentDefinition& d = a.definition;
  a.agent_id = d.agent_id();
  auto model = d.model();
  // agent.yaml wins over config.yaml. The default applies only when the key gave no string, so an
  // empty `model` string counts as a choice.
  if (!model) model = config_.default_model;
  if (!model) {
    return HostError::agent_spec(
        fmt::format("agent {}: no `model` in agent.yaml and no `default_model` in config.yaml", a.agent_id));
  }
  a.model = std::move(*model);
  a.max_iterations = d.max_iterations();
  a.token_budget = d.token_budget();
  a.time_budget_ms = d.time_budget_ms();
  a.money_budget_usd = d.money_budget_usd();
  a.skillset.id = d.skillset_id();
  a.skillset.version = d.parsed_skillset_version();
  for (const auto& s : d.skills) {
    // Fields are copied, not moved, because the definition stays part of the loaded agent and must
    // keep its skills.
    skill::Skill k;
    k.id = SkillId(s.id);
    k.name = s.name;
    k.instruction_fragment = s.instruction_fragment;
    k.tool_overlay = s.tool_overlay;
    k.keywords = s.keywords;
    k.priority = s.priority;
    a.skillset.skills.push_back(std::move(k));
  }
  a.rules = split_bullets(d.rules.body);
  a.memory_facts = split_bullets(d.memory.body);
  a.user_profile = d.user.body;
  // Needs a.agent_id, set above: a persona without an identity of its own takes the resolved id.
  a.persona = persona_from_soul(d.soul, a.agent_id);
  return a;
}

}  // namespace kelvo::host
