/*
 * Reads agent-SDK options, query requests and session specs from JSON, and writes options back.
 * Small readers for hooks, subagents, policies and prompts are combined in the option_fields
 * table. read_request takes a request's own keys first and then runs that table over the same
 * object, so both kinds of key sit side by side at one level. The enumeration tables serve both
 * directions, giving readers their accepted names and serialize_options its spellings. Reading
 * stops at the first error found.
 */
#include "agent_sdk_core/options.hpp"

#include "core/text.hpp"

namespace kelvo::agent_sdk {

namespace {

using record::Enum;
using record::Fields;
using record::Node;
template <class T>
using R = record::Result<T>;

// Each enumeration twice: strictly (only null under a single key, as AgentSdkHarnessSpec
// reads them) and leniently (an empty object too, as options read them).
template <class E>
struct EnumPair {
  Enum<E> strict;
  Enum<E> lenient;
  // strict must be declared before lenient: members are initialised in declaration order, so e is
  // copied first and moved from second. With the declarations swapped, strict would be copied from
  // a table already moved away.
  explicit EnumPair(Enum<E> e) : strict(e), lenient(std::move(e)) { lenient.allow_empty_object(); }
};

// The strings are the JSON spellings for reading and writing alike, so changing one changes both
// the accepted input and the output. The table is a function-local static, so the returned
// reference stays valid after the call.
const EnumPair<PermissionMode>& permission_modes() {
  static const EnumPair<PermissionMode> e(Enum<PermissionMode>{{"default", PermissionMode::Default},
                                                               {"acceptEdits", PermissionMode::AcceptEdits},
                                                               {"plan", PermissionMode::Plan},
                                                               {"bypassPermissions", PermissionMode::BypassPermissions}});
  return e;
}
const EnumPair<SettingSource>& setting_sources() {
  static const EnumPair<SettingSource> e(Enum<SettingSource>{
      {"user", SettingSource::User}, {"project", SettingSource::Project}, {"local", SettingSource::Local}});
  return e;
}
const EnumPair<Effort>& efforts() {
  static const EnumPair<Effort> e(Enum<Effort>{{"low", Effort::Low},
                                               {"medium", Effort::Medium},
                                               {"high", Effort::High},
                                               {"xhigh", Effort::Xhigh},
                                               {"max", Effort::Max}});
  return e;
}
// Only a lenient table is kept for hook events. The lambda lets allow_empty_object() run on a
// local copy before the result becomes const.
const Enum<HookEvent>& hook_events() {
  static const Enum<HookEvent> e = [] {
    Enum<HookEvent> h{{"PreToolUse", HookEvent::PreToolUse},
                      {"PostToolUse", HookEvent::PostToolUse},
                      {"UserPromptSubmit", HookEvent::UserPromptSubmit},
                      {"Stop", HookEvent::Stop},
                      {"SubagentStop", HookEvent::SubagentStop},
                      {"PreCompact", HookEvent::PreCompact}};
    h.allow_empty_object();
    return h;
  }();
  return e;
}

template <class E>
auto lenient(const EnumPair<E>& pair) {
  // Captures the pair by reference, so the argument must outlive the returned reader. The static
  // tables above do; a temporary EnumPair would leave the reader dangling.
  return [&pair](const Node& n) { return pair.lenient.read(n); };
}

// A list read element by element with `codec`.
template <class Codec>
auto list_of(Codec codec) {
  using T = typename std::invoke_result_t<Codec, const Node&>::value_type;
  // The element type comes from the codec's result type, so one template serves both hooks and
  // setting sources. The first element that fails ends the read with its own error and no partial
  // list: ["user", "x"] fails as a whole for setting sources. An empty array gives an empty
  // vector.
  return [codec](const Node& n) -> R<std::vector<T>> {
    if (!n->is_array()) return n.invalid_type("a sequence");
    std::vector<T> out;
    for (const auto& item : *n) {
      auto r = codec(n.at(item));
      if (!r) return r.error();
      out.push_back(std::move(*r));
    }
    return out;
  };
}

const Fields<SystemPromptPreset>& preset_fields() {
  static const auto f = Fields<SystemPromptPreset>("struct SystemPromptPreset")
                            .required("type", &SystemPromptPreset::type)
                            .required("preset", &SystemPromptPreset::preset)
                            .optional("append", &SystemPromptPreset::append)
                            .excess_in_sequence();
  return f;
}

R<SystemPromptConfig> read_system_prompt(const Node& n) {
  // Two shapes are accepted. A plain string becomes the prompt text itself; the first reader
  // refuses anything else, which leaves it to the preset reader. {"type": "a", "preset": "b"} thus
  // gives a SystemPromptPreset with append unset.
  return record::untagged<SystemPromptConfig>(
      n, "SystemPromptConfig",
      [](const Node& v) -> R<SystemPromptConfig> {
        if (!v->is_string()) return v.invalid_type("a string");
        return SystemPromptConfig(v->get<std::string>());
      },
      [](const Node& v) -> R<SystemPromptConfig> {
        auto p = preset_fields().read(v);
        if (!p) return p.error();
        return SystemPromptConfig(std::move(*p));
      });
}

R<HookHandlerRef> read_handler(const Node& n) {
  static const auto f =
      Fields<HookHandlerRef>("struct HookHandlerRef").required("name", &HookHandlerRef::name).excess_in_sequence();
  return f.read(n);
}

R<HookConfig> read_hook(const Node& n) {
  // The event goes through hook_events(), so its names and its tolerance for an empty object are
  // decided there. event and handler must be present; a hook without a matcher is valid and keeps
  // that field unset.
  static const auto f = Fields<HookConfig>("struct HookConfig")
                            .required("event", &HookConfig::event, [](const Node& v) { return hook_events().read(v); })
                            .optional("matcher", &HookConfig::matcher)
                            .required("handler", &HookConfig::handler, &read_handler)
                            .excess_in_sequence();
  return f.read(n);
}

R<SubagentDef> read_subagent(const Node& n) {
  // A subagent needs a description and a prompt. tools and model may be missing, which is why
  // serialize_options can drop them when they are empty or unset and still produce input this
  // table accepts.
  static const auto f = Fields<SubagentDef>("struct SubagentDef")
                            .required("description", &SubagentDef::description)
                            .required("prompt", &SubagentDef::prompt)
                            .defaulted("tools", &SubagentDef::tools)
                            .optional("model", &SubagentDef::model)
                            .excess_in_sequence();
  return f.read(n);
}

// Chooses the policy by "mode". Three modes carry no data; allow_list must come with its tools, as
// in {"mode": "allow_list", "tools": ["a"]}. The mode strings are repeated in serialize_options,
// so the two places have to change together.
R<PermissionPolicy> read_policy(const Node& n) {
  static const auto tagged =
      record::Tagged<PermissionPolicy>("PermissionPolicy", "mode")
          .unit("allow_all", PolicyAllowAll{})
          .unit("deny_all", PolicyDenyAll{})
          .variant("allow_list", Fields<PolicyAllowList>("struct variant PermissionPolicy::AllowList")
                                     .required("tools", &PolicyAllowList::tools))
          .unit("ask", PolicyAsk{})
          .accept_index();
  return tagged.read(n);
}

template <class V, class Codec>
auto map_of(Codec codec) {
  // V is named by the caller because the map's value type is not deduced from the codec. One bad
  // entry fails the whole map. insert_or_assign lets the later value stand if the iteration yields
  // the same key twice.
  return [codec](const Node& n) -> R<std::map<std::string, V>> {
    if (!n->is_object()) return n.invalid_type("a map");
    std::map<std::string, V> out;
    for (auto it = n->begin(); it != n->end(); ++it) {
      auto r = codec(n.at(it.value()));
      if (!r) return r.error();
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  };
}

const Fields<AgentSdkOptions>& option_fields() {
  using O = AgentSdkOptions;
  // Enumerations are given their lenient readers here explicitly; without them the strict Read
  // specialisations at the end would apply. The table also runs over request objects that still
  // contain "prompt", "max_cost_usd" or "initial_prompt", so it has to keep passing over keys it
  // does not list. No field is required: an empty object is valid options.
  static const auto f =
      Fields<O>("struct AgentSdkOptions")
          .optional("system_prompt", &O::system_prompt, &read_system_prompt)
          .defaulted("allowed_tools", &O::allowed_tools)
          .defaulted("disallowed_tools", &O::disallowed_tools)
          .defaulted("permission_mode", &O::permission_mode, lenient(permission_modes()))
          .optional("cwd", &O::cwd)
          .defaulted("add_dirs", &O::add_dirs)
          .defaulted("env", &O::env)
          .defaulted("mcp_servers", &O::mcp_servers)
          .defaulted("hooks", &O::hooks, list_of(&read_hook))
          .defaulted("agents", &O::agents, map_of<SubagentDef>(&read_subagent))
          .defaulted("setting_sources", &O::setting_sources, list_of(lenient(setting_sources())))
          .optional("model", &O::model)
          .optional("fallback_model", &O::fallback_model)
          .optional("max_turns", &O::max_turns)
          .defaulted("continue_conversation", &O::continue_conversation)
          .optional("resume", &O::resume)
          .defaulted("fork_session", &O::fork_session)
          .defaulted("include_partial_messages", &O::include_partial_messages)
          .optional("effort", &O::effort, lenient(efforts()))
          .optional("thinking", &O::thinking)
          .optional("permission_policy", &O::permission_policy, &read_policy)
          .optional("sandbox_workspace_id", &O::sandbox_workspace_id)
          .object_only();
  return f;
}

// The request's own keys are read as they are met, in key order; the rest is options.
template <class Request, class OwnKey>
R<Request> read_request(const Node& node, std::string_view expecting, OwnKey own_key) {
  if (!node->is_object()) return node.invalid_type(expecting);
  Request out{};
  // own_key returns an error to stop, or nullopt both for a key it has stored and for one it does
  // not own. Because this loop runs first, a bad own key is reported ahead of a missing prompt or
  // a bad option: {"max_cost_usd": "x"} fails on the cost, not on the absent prompt.
  for (auto it = node->begin(); it != node->end(); ++it) {
    if (auto e = own_key(node, it.key(), node.at(it.value()), out)) return *e;
  }
  // A session spec has no required key, so the check is compiled for QueryRequest alone. It asks
  // whether the key is present, not what it holds, so an empty prompt string passes.
  if constexpr (std::is_same_v<Request, QueryRequest>) {
    bool has_prompt = node->contains("prompt");
    if (!has_prompt) return record::missing_field(node, "prompt");
  }
  // Reads the same node again rather than a remainder, since the loop above removes nothing from
  // it. out is returned only after this succeeds, so a caller does not see a request with
  // half-read options.
  auto options = option_fields().read(node);
  if (!options) return options.error();
  out.options = std::move(*options);
  return out;
}

}  // namespace

// These look names up in the tables the readers use, so a name written out is one that reads back
// as the same value. Strict and lenient tables hold the same spellings; either would do here.
std::string_view permission_mode_name(PermissionMode m) noexcept { return permission_modes().strict.name(m); }
std::string_view setting_source_name(SettingSource s) noexcept { return setting_sources().strict.name(s); }
std::string_view effort_name(Effort e) noexcept { return efforts().strict.name(e); }
std::string_view hook_event_name(HookEvent e) noexcept { return hook_events().name(e); }

record::Result<QueryRequest> read_query_request(const Node& node) {
  return read_request<QueryRequest>(
      node, "struct QueryRequest",
      [](const Node& whole, const std::string& key, const Node& value, QueryRequest& out) -> std::optional<record::Error> {
        if (key == "prompt") {
          // A repeated key is refused before its value is read, so neither occurrence silently
          // wins.
          if (auto dup = whole.duplicate(key)) return dup;
          auto p = record::read_string(value);
          if (!p) return p.error();
          out.prompt = std::move(*p);
        } else if (key == "max_cost_usd") {
          if (auto dup = whole.duplicate(key)) return dup;
          auto c = record::read<std::optional<double>>(value);
          if (!c) return c.error();
          out.max_cost_usd = *c;
        }
        return std::nullopt;
      });
}

record::Result<SessionSpec> read_session_spec(const Node& node) {
  return read_request<SessionSpec>(
      node, "struct SessionSpec",
      [](const Node& whole, const std::string& key, const Node& value, SessionSpec& out) -> std::optional<record::Error> {
        // Any other key is left for the options pass. If initial_prompt is absent the field stays
        // unset, which is distinct from an empty string.
        if (key != "initial_prompt") return std::nullopt;
        if (auto dup = whole.duplicate(key)) return dup;
        auto p = record::read<std::optional<std::string>>(value);
        if (!p) return p.error();
        out.initial_prompt = std::move(*p);
        return std::nullopt;
      });
}

namespace {

json::Value strings(const std::vector<std::string>& v) { return json::Value(v); }

}  // namespace

// Writes what differs from an empty configuration: empty lists and maps, unset optionals and false
// flags are left out, and permission_mode is the one key written unconditionally. Optionals are
// tested for presence, not value, so max_turns set to 0 is still written as 0. The omitted keys
// are all optional or defaulted in option_fields, so the output can be read back by it.
SdkResult<json::Value> serialize_options(const AgentSdkOptions& o) {
  static const char kBadPath[] = "path contains invalid UTF-8 characters";
  json::Value out = json::Value::object();
  if (!o.add_dirs.empty()) {
    json::Value dirs = json::Value::array();
    for (const auto& d : o.add_dirs) {
      // A native path is raw bytes on POSIX systems, while JSON text must be UTF-8. A name
      // containing the byte 0xFF, which cannot occur in UTF-8, ends the call with an error, and
      // the output built so far is discarded.
      if (!text::is_valid_utf8(d.native())) return AgentSdkError::serialization(kBadPath);
      dirs.push_back(d.native());
    }
    out["add_dirs"] = std::move(dirs);
  }
  if (!o.agents.empty()) {
    json::Value agents = json::Value::object();
    for (const auto& [name, a] : o.agents) {
      json::Value v = json::Value::object();
      v["description"] = a.description;
      if (a.model) v["model"] = *a.model;
      v["prompt"] = a.prompt;
      if (!a.tools.empty()) v["tools"] = strings(a.tools);
      agents[name] = std::move(v);
    }
    out["agents"] = std::move(agents);
  }
  if (!o.allowed_tools.empty()) out["allowed_tools"] = strings(o.allowed_tools);
  if (o.continue_conversation) out["continue_conversation"] = true;
  if (o.cwd) {
    if (!text::is_valid_utf8(o.cwd->native())) return AgentSdkError::serialization(kBadPath);
    out["cwd"] = o.cwd->native();
  }
  if (!o.disallowed_tools.empty()) out["disallowed_tools"] = strings(o.disallowed_tools);
  if (o.effort) out["effort"] = effort_name(*o.effort);
  if (!o.env.empty()) {
    json::Value env = json::Value::object();
    for (const auto& [k, v] : o.env) env[k] = v;
    out["env"] = std::move(env);
  }
  if (o.fallback_model) out["fallback_model"] = *o.fallback_model;
  if (o.fork_session) out["fork_session"] = true;
  if (!o.hooks.empty()) {
    json::Value hooks = json::Value::array();
    // The array keeps the order of the hooks in the options.
    for (const auto& h : o.hooks) {
      json::Value v = json::Value::object();
      v["event"] = hook_event_name(h.event);
      v["handler"] = json::Value{{"name", h.handler.name}};
      if (h.matcher) v["matcher"] = *h.matcher;
      hooks.push_back(std::move(v));
    }
    out["hooks"] = std::move(hooks);
  }
  if (o.include_partial_messages) out["include_partial_messages"] = true;
  if (o.max_turns) out["max_turns"] = *o.max_turns;
  if (!o.mcp_servers.empty()) {
    json::Value servers = json::Value::object();
    // mcp_server_to_json writes empty fields too, so a stdio server without arguments still shows
    // an empty "args" list, unlike the omitted lists at this level.
    for (const auto& [name, s] : o.mcp_servers) servers[name] = mcp_server_to_json(s);
    out["mcp_servers"] = std::move(servers);
  }
  if (o.model) out["model"] = *o.model;
  out["permission_mode"] = permission_mode_name(o.permission_mode);
  if (o.permission_policy) {
    json::Value p = json::Value::object();
    // Relies on the order of the alternatives in PermissionPolicy. Index 2 must be PolicyAllowList
    // or std::get throws, and any index above 2 is written as "ask", so reordering or extending
    // the variant means revisiting this switch.
    switch (o.permission_policy->index()) {
      case 0: p["mode"] = "allow_all"; break;
      case 1: p["mode"] = "deny_all"; break;
      case 2:
        p["mode"] = "allow_list";
        p["tools"] = strings(std::get<PolicyAllowList>(*o.permission_policy).tools);
        break;
      default: p["mode"] = "ask"; break;
    }
    out["permission_policy"] = std::move(p);
  }
  if (o.resume) out["resume"] = *o.resume;
  if (o.sandbox_workspace_id) out["sandbox_workspace_id"] = *o.sandbox_workspace_id;
  if (!o.setting_sources.empty()) {
    json::Value s = json::Value::array();
    for (SettingSource src : o.setting_sources) s.push_back(setting_source_name(src));
    out["setting_sources"] = std::move(s);
  }
  if (o.system_prompt) {
    // Mirrors read_system_prompt: a plain prompt is written as a bare string and a preset as an
    // object, so the JSON type alone tells a reader which one it has.
    if (const auto* plain = std::get_if<std::string>(&*o.system_prompt)) {
      out["system_prompt"] = *plain;
    } else {
      const auto& preset = std::get<SystemPromptPreset>(*o.system_prompt);
      json::Value p = json::Value::object();
      if (preset.append) p["append"] = *preset.append;
      p["preset"] = preset.preset;
      p["type"] = preset.type;
      out["system_prompt"] = std::move(p);
    }
  }
  if (o.thinking) out["thinking"] = *o.thinking;
  return out;
}

}  // namespace kelvo::agent_sdk

namespace kelvo::record {

// These specialisations let other records read the enumerations without naming a codec, and they
// give the strict behaviour. Switching them to lenient would change what those records accept,
// while option_fields would be unaffected because it passes its own readers.
Result<agent_sdk::PermissionMode> Read<agent_sdk::PermissionMode>::read(const Node& node) {
  return agent_sdk::permission_modes().strict.read(node);
}
Result<agent_sdk::SettingSource> Read<agent_sdk::SettingSource>::read(const Node& node) {
  return agent_sdk::setting_sources().strict.read(node);
}
Result<agent_sdk::Effort> Read<agent_sdk::Effort>::read(const Node& node) { return agent_sdk::efforts().strict.read(node); }

}  // namespace kelvo::record
