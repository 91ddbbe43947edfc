/*
 * Describes, type by type, how a request and its nested parts are read from JSON, and starts that
 * reading. Each Read specialization keeps a table tying keys to struct members; read_request
 * enters at CliRequest, and the members' own types lead on to the other tables. The tables are
 * function-local statics, built once on first use and then shared by later and concurrent reads.
 * Nested types are specialized before the types that hold them, because a specialization must be
 * declared before anything instantiates it. VendorKind's reader comes from its own header.
 */
#include "coding_cli_core/request.hpp"

namespace kelvo::coding_cli {

// Stops at the first set with a server. Sets that list only tool names do not count, so a
// projection can have tool sets and still give false here.
bool ConceptProjection::has_mcp_servers() const {
  for (const auto& set : toolsets) {
    if (!set.mcp_servers.empty()) return true;
  }
  return false;
}

}  // namespace kelvo::coding_cli

namespace kelvo::record {

using namespace kelvo::coding_cli;

// Maps the two lowercase wire strings to the enum. A new mode needs an entry here as well as an
// enumerator, or requests cannot name it.
template <>
struct Read<CliMode> {
  static Result<CliMode> read(const Node& n) {
    static const Enum<CliMode> modes{{"headless", CliMode::Headless}, {"interactive", CliMode::Interactive}};
    return modes.read(n);
  }
};

// Both paths must be given, while a mount that leaves out "read_only" is writable. Since records
// may also come as arrays, where there are no keys to go by, the order of the entries is part of
// the format: ["/src", "/work", true] is host, container, read-only. The same holds for the other
// tables below.
template <>
struct Read<DockerMount> {
  static Result<DockerMount> read(const Node& n) {
    static const auto fields = Fields<DockerMount>("struct DockerMount")
                                   .required("host_path", &DockerMount::host_path)
                                   .required("container_path", &DockerMount::container_path)
                                   .defaulted("read_only", &DockerMount::read_only);
    return fields.read(n);
  }
};

// The "kind" member picks the variant: {"kind": "local"} gives LocalIsolation, and {"kind":
// "docker", "image": "alpine"} gives DockerIsolation with no mounts, no variables and no network.
// The Docker fields sit beside "kind" in the same object, not in a nested one.
template <>
struct Read<IsolationSpec> {
  static Result<IsolationSpec> read(const Node& n) {
    static const auto spec = Tagged<IsolationSpec>("IsolationSpec", "kind")
                                 .unit("local", LocalIsolation{})
                                 .variant("docker", Fields<DockerIsolation>("struct variant IsolationSpec::Docker")
                                                        .required("image", &DockerIsolation::image)
                                                        .defaulted("mounts", &DockerIsolation::mounts)
                                                        .defaulted("env", &DockerIsolation::env)
                                                        .optional("network", &DockerIsolation::network));
    return spec.read(n);
  }
};

// All limits are optional, so {} is a valid budget, and an unset limit stays distinct from a limit
// of 0.
template <>
struct Read<BudgetSpec> {
  static Result<BudgetSpec> read(const Node& n) {
    static const auto fields =
        Fields<BudgetSpec>("struct BudgetSpec")
            .optional("wall_clock", &BudgetSpec::wall_clock,
                      [](const Node& v) -> Result<std::chrono::seconds> {
                        // A duration needs its own reader: the JSON holds a bare count of whole
                        // seconds, so 90 becomes 90s. Reading it as unsigned leaves no room for a
                        // negative limit, and a failed read passes its error on unchanged.
                        auto secs = read_integer<std::uint64_t>(v);
                        if (!secs) return secs.error();
                        return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
                      })
            .optional("max_tokens", &BudgetSpec::max_tokens)
            .optional("max_money_micro_usd", &BudgetSpec::max_money_micro_usd);
    return fields.read(n);
  }
};

// Only "identity" must be present. An absent "style_tone" stays empty, which lets append_persona
// leave out that section altogether.
template <>
struct Read<PersonaSnapshot> {
  static Result<PersonaSnapshot> read(const Node& n) {
    static const auto fields = Fields<PersonaSnapshot>("struct PersonaSnapshot")
                                   .required("identity", &PersonaSnapshot::identity)
                                   .defaulted("salient_traits", &PersonaSnapshot::salient_traits)
                                   .optional("style_tone", &PersonaSnapshot::style_tone);
    return fields.read(n);
  }
};

// The id, name and instruction text are required; the rest may be left out. "priority" is held in
// eight bits, so its range ends at 255.
template <>
struct Read<SkillSnapshot> {
  static Result<SkillSnapshot> read(const Node& n) {
    static const auto fields = Fields<SkillSnapshot>("struct SkillSnapshot")
                                   .required("id", &SkillSnapshot::id)
                                   .required("name", &SkillSnapshot::name)
                                   .required("instruction_fragment", &SkillSnapshot::instruction_fragment)
                                   .defaulted("keywords", &SkillSnapshot::keywords)
                                   .defaulted("priority", &SkillSnapshot::priority)
                                   .defaulted("tools", &SkillSnapshot::tools);
    return fields.read(n);
  }
};

// No field is required, so {} reads as a policy with empty lists, no automatic approval and no
// token cap per call.
template <>
struct Read<PolicySnapshot> {
  static Result<PolicySnapshot> read(const Node& n) {
    static const auto fields = Fields<PolicySnapshot>("struct PolicySnapshot")
                                   .defaulted("allowed_tools", &PolicySnapshot::allowed_tools)
                                   .defaulted("allowed_models", &PolicySnapshot::allowed_models)
                                   .defaulted("auto_approve_unrestricted", &PolicySnapshot::auto_approve_unrestricted)
                                   .optional("max_tokens_per_call", &PolicySnapshot::max_tokens_per_call);
    return fields.read(n);
  }
};

// The name is required because mcp_servers_document uses it as the server's key; the command has
// no default to fall back on. Arguments and environment may be left out and are then empty.
template <>
struct Read<McpServerSnapshot> {
  static Result<McpServerSnapshot> read(const Node& n) {
    static const auto fields = Fields<McpServerSnapshot>("struct McpServerSnapshot")
                                   .required("name", &McpServerSnapshot::name)
                                   .required("command", &McpServerSnapshot::command)
                                   .defaulted("args", &McpServerSnapshot::args)
                                   .defaulted("env", &McpServerSnapshot::env);
    return fields.read(n);
  }
};

// Each entry of "mcp_servers" is read by the McpServerSnapshot table above. A set with just an id
// is valid and adds no servers.
template <>
struct Read<ToolSetSnapshot> {
  static Result<ToolSetSnapshot> read(const Node& n) {
    static const auto fields = Fields<ToolSetSnapshot>("struct ToolSetSnapshot")
                                   .required("id", &ToolSetSnapshot::id)
                                   .defaulted("mcp_servers", &ToolSetSnapshot::mcp_servers)
                                   .defaulted("tool_names", &ToolSetSnapshot::tool_names);
    return fields.read(n);
  }
};

// Every part may be left out, so a request without concepts can send {} or omit "project". Persona
// and project memory are optionals, which keeps "not given" apart from an empty text; the policy
// is a plain member and so is there even when the JSON lacks it.
template <>
struct Read<ConceptProjection> {
  static Result<ConceptProjection> read(const Node& n) {
    static const auto fields = Fields<ConceptProjection>("struct ConceptProjection")
                                   .optional("persona", &ConceptProjection::persona)
                                   .defaulted("skills", &ConceptProjection::skills)
                                   .defaulted("policy", &ConceptProjection::policy)
                                   .defaulted("toolsets", &ConceptProjection::toolsets)
                                   .optional("project_memory", &ConceptProjection::project_memory);
    return fields.read(n);
  }
};

// Only "vendor" and "workdir" are required: {"vendor": "codex", "workdir": "/src"} gives a
// headless, local request with an empty prompt and no limits. A field added to the struct is not
// read until it is listed here, and placing it anywhere but last shifts the array form. "metadata"
// values stay as raw JSON.
template <>
struct Read<CliRequest> {
  static Result<CliRequest> read(const Node& n) {
    static const auto fields = Fields<CliRequest>("struct CliRequest")
                                   .required("vendor", &CliRequest::vendor)
                                   .defaulted("mode", &CliRequest::mode)
                                   .defaulted("prompt", &CliRequest::prompt)
                                   .required("workdir", &CliRequest::workdir)
                                   .optional("model", &CliRequest::model)
                                   .defaulted("allowed_tools", &CliRequest::allowed_tools)
                                   .optional("resume_session", &CliRequest::resume_session)
                                   .defaulted("project", &CliRequest::project)
                                   .defaulted("isolation", &CliRequest::isolation)
                                   .defaulted("budget", &CliRequest::budget)
                                   .defaulted("metadata", &CliRequest::metadata);
    return fields.read(n);
  }
};

}  // namespace kelvo::record

namespace kelvo::coding_cli {

// Defined after the specializations, since this call is what instantiates the reader for
// CliRequest.
record::Result<CliRequest> read_request(const json::Value& value) { return record::read<CliRequest>(value); }

}  // namespace kelvo::coding_cli
