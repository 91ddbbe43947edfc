// Rows 1–8 and 10–12 of the `host` submodule: the folder tree and configuration, markdown
// documents, skill definitions, agent definitions and their loading.
#include <fmt/format.h>

#include "host/paths.hpp"
#include "py/frame/args.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// HostPaths

template <fs::path (host::HostPaths::*Fn)() const>
Ref host_path_getter(PyObject* self) {
  // Fn is a template argument, so each path accessor yields a separate plain function that
  // getter<> can take in the spec. A new folder or file path needs only one more getter line
  // there, as long as the accessor is const, takes nothing and returns fs::path by value.
  return path_to_py((value_of<host::HostPaths>(self).*Fn)());
}
Ref host_root(PyObject* self) { return path_to_py(value_of<host::HostPaths>(self).root()); }

// Shared by the HostPaths constructor and HostConfig.load, so renaming the keyword changes both
// calls.
constexpr Param kRootParam[] = {{"root"}};
PyObject* host_paths_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("HostPaths", kRootParam, args, kwargs);
  return new_instance_of(type, host::HostPaths(path_arg(a, 0)));
}

// Shared by HostPaths.agent, AgentLoader.parse and AgentLoader.load; each reads the id at index 0.
constexpr Param kAgentIdParam[] = {{"agent_id"}};
Ref host_paths_agent(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostPaths.agent", kAgentIdParam, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  return new_instance(value_of<host::HostPaths>(self).agent(std::move(id)));
}
Ref host_paths_list(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parsed arguments are not read afterwards. Args is built with an empty parameter list so
  // that the call is still checked against the signature, and the same pattern serves the other
  // methods without parameters.
  Args a("HostPaths.list_agent_ids", {}, args, nargs, kwnames);
  return to_py(value_of<host::HostPaths>(self).list_agent_ids());
}
Ref host_paths_ensure(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostPaths.ensure", {}, args, nargs, kwnames);
  // Called for its effect on failure: an error from ensure becomes a Python exception here, and on
  // success the method returns None.
  host_value(value_of<host::HostPaths>(self).ensure());
  return Ref::borrow(Py_None);
}
Ref host_paths_repr(PyObject* self) {
  return to_py_str(fmt::format("HostPaths(root={})", host::display_path(value_of<host::HostPaths>(self).root())));
}

// ---------------------------------------------------------------------------------------
// AgentPaths

template <fs::path (host::AgentPaths::*Fn)() const>
Ref agent_path_getter(PyObject* self) {
  return path_to_py((value_of<host::AgentPaths>(self).*Fn)());
}
Ref agent_root(PyObject* self) { return path_to_py(value_of<host::AgentPaths>(self).root()); }
Ref agent_id(PyObject* self) { return to_py_str(value_of<host::AgentPaths>(self).agent_id()); }

constexpr Param kAgentPathsParams[] = {{"root"}, {"agent_id"}};
PyObject* agent_paths_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AgentPaths", kAgentPathsParams, args, kwargs);
  // Converted in a statement of its own because C++ does not fix the order in which the arguments
  // of one call are evaluated. This way root is checked before agent_id, and if both are wrong the
  // error is about root.
  fs::path root = path_arg(a, 0);
  return new_instance_of(type, host::AgentPaths(std::move(root), a.get<std::string>(1)));
}
Ref agent_paths_ensure(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentPaths.ensure", {}, args, nargs, kwnames);
  host_value(value_of<host::AgentPaths>(self).ensure());
  return Ref::borrow(Py_None);
}
Ref agent_paths_repr(PyObject* self) {
  const auto& p = value_of<host::AgentPaths>(self);
  return to_py_str(fmt::format("AgentPaths(root={}, agent_id={})", host::display_path(p.root()), p.agent_id()));
}

// ---------------------------------------------------------------------------------------
// Module functions

Ref default_root(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("default_root", {}, args, nargs, kwnames);
  return path_to_py(host::default_root());
}

// ---------------------------------------------------------------------------------------
// HostConfig, ProviderConfig

Ref opt_str(const std::optional<std::string>& v) { return to_py(v); }

const host::HostConfig& config_of(PyObject* self) { return value_of<host::HostConfig>(self); }
// Every read builds a new Python object from the stored value, so two reads of config.paths give
// equal content but not the same object.
Ref config_paths(PyObject* self) { return new_instance(config_of(self).paths); }
Ref config_version(PyObject* self) { return to_py(config_of(self).version); }
Ref config_default_agent(PyObject* self) { return opt_str(config_of(self).default_agent); }
Ref config_default_model(PyObject* self) { return opt_str(config_of(self).default_model); }
// Builds a new dict on every read, with the provider name as key and a ProviderConfig as value.
// Adding or removing entries in Python changes that dict alone and leaves the configuration as it
// was.
Ref config_providers(PyObject* self) {
  Ref dict = check(PyDict_New());
  for (const auto& [name, p] : config_of(self).providers) {
    // PyDict_SetItem takes its own references to key and value, so the two temporaries may drop
    // theirs at the end of the statement. A failed insert throws through check_status, and dict
    // then releases the partly filled result.
    check_status(PyDict_SetItem(dict.get(), to_py_str(name).get(), new_instance(p).get()));
  }
  return dict;
}
Ref config_extra(PyObject* self) { return json_to_py(config_of(self).extra); }
Ref config_to_yaml(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostConfig.to_yaml_string", {}, args, nargs, kwnames);
  return to_py_str(host_value(config_of(self).to_yaml_string()));
}
// Bound as a static method, so the first parameter carries no instance and stays unnamed. The path
// is converted before loading starts, which keeps a wrong argument type apart from an error
// reported by load itself, which goes through host_value.
Ref config_load(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostConfig.load", kRootParam, args, nargs, kwnames);
  fs::path root = path_arg(a, 0);
  return new_instance(host_value(host::HostConfig::load(root)));
}
Ref config_load_default(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostConfig.load_default", {}, args, nargs, kwnames);
  return new_instance(host_value(host::HostConfig::load_default()));
}

// A dict with str keys and JSON values, kept in key order.
json::Value json_map_arg(const Args& a, std::size_t i) {
  // Starts as an empty object, not as a JSON null, so an omitted extra reads back as an empty
  // dict. For example, ProviderConfig("a", "b").extra takes the early return below and gives {}.
  json::Value out = json::Value::object();
  if (a.none(i)) return out;
  // Has to follow the None test, since None is accepted but is not a dict.
  a.require_dict(i);
  // The loop goes through DictItems by index instead of calling PyDict_Next on the argument,
  // because PyDict_Next does not allow the dict to be changed during the walk, and Python code run
  // by a conversion could change it.
  DictItems items(a[i]);  // the conversions run Python code
  for (Py_ssize_t k = 0; k < items.size(); ++k) {
    PyObject* key = items.key(k);
    // JSON objects have string keys only, so a key such as 1 in {1: "x"} is refused instead of
    // being turned into "1". The error is raised and caught on the spot so that prefix_type_error
    // can add which argument was wrong. Control must not come back from that call, because the
    // line after this block reads key as a str.
    if (!PyUnicode_Check(key)) {
      try {
        raise_cannot_convert(key, "PyString");
      } catch (const PyErrorSet&) {
        a.prefix_type_error(i);
      }
    }
    // The view is copied into a std::string, so the stored key does not depend on the Python
    // string. An error from py_to_json is outside the try block above and leaves this function
    // without the argument prefix.
    out[std::string(str_view(key))] = py_to_json(items.value(k));
  }
  return out;
}

// The positions are used as bare numbers in provider_new, 0 for name up to 4 for extra, and the
// order is repeated in the text_signature of the spec. Inserting a parameter means changing all
// three places.
constexpr Param kProviderParams[] = {{"name"}, {"kind"}, opt("api_key_env"), opt("base_url"), opt("extra")};
PyObject* provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The fields are read in parameter order, so with several bad arguments the leftmost one is
  // reported. The struct is filled completely before it is moved into the new object, so a failed
  // conversion leaves no half-built instance.
  Args a("ProviderConfig", kProviderParams, args, kwargs);
  host::ProviderConfig p;
  p.name = a.get<std::string>(0);
  p.kind = a.get<std::string>(1);
  p.api_key_env = a.get_opt<std::string>(2);
  p.base_url = a.get_opt<std::string>(3);
  p.extra = json_map_arg(a, 4);
  return new_instance_of(type, std::move(p));
}
const host::ProviderConfig& provider_of(PyObject* self) { return value_of<host::ProviderConfig>(self); }
Ref provider_name(PyObject* self) { return to_py_str(provider_of(self).name); }
Ref provider_kind(PyObject* self) { return to_py_str(provider_of(self).kind); }
Ref provider_key_env(PyObject* self) { return opt_str(provider_of(self).api_key_env); }
Ref provider_base_url(PyObject* self) { return opt_str(provider_of(self).base_url); }
Ref provider_extra(PyObject* self) { return json_to_py(provider_of(self).extra); }

// ---------------------------------------------------------------------------------------
// MarkdownDoc, split_bullets

const host::MarkdownDoc& doc_of(PyObject* self) { return value_of<host::MarkdownDoc>(self); }
Ref doc_body(PyObject* self) { return to_py_str(doc_of(self).body); }
// None when the document has no source path.
Ref doc_source(PyObject* self) { return opt_path_to_py(doc_of(self).source_path); }
Ref doc_frontmatter(PyObject* self) { return json_to_py(doc_of(self).frontmatter); }
Ref doc_is_empty(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MarkdownDoc.is_empty", {}, args, nargs, kwnames);
  return to_py(doc_of(self).is_empty());
}
constexpr Param kPathParam[] = {{"path"}};
Ref doc_read(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MarkdownDoc.read", kPathParam, args, nargs, kwnames);
  // A wrong argument type fails here, before the file is looked at; errors from reading or parsing
  // come later through host_value.
  fs::path path = path_arg(a, 0);
  return new_instance(host_value(host::MarkdownDoc::read(path)));
}
constexpr Param kTextParam[] = {{"text"}};
Ref doc_parse_str(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MarkdownDoc.parse_str", kTextParam, args, nargs, kwnames);
  std::string text = a.get<std::string>(0);
  return new_instance(host_value(host::MarkdownDoc::parse_str(text)));
}

constexpr Param kBodyParam[] = {{"body"}};
// A function of the module, not of MarkdownDoc. It takes plain text, so Python passes doc.body and
// not the document itself.
Ref split_bullets(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("split_bullets", kBodyParam, args, nargs, kwnames);
  std::string body = a.get<std::string>(0);
  return to_py(host::split_bullets(body));
}

// ---------------------------------------------------------------------------------------
// SkillDefinition

const host::SkillDefinition& skill_of(PyObject* self) { return value_of<host::SkillDefinition>(self); }
Ref skill_id(PyObject* self) { return to_py_str(skill_of(self).id); }
Ref skill_name(PyObject* self) { return to_py_str(skill_of(self).name); }
Ref skill_fragment(PyObject* self) { return to_py_str(skill_of(self).instruction_fragment); }
// The skill getters convert the stored fields on each read. Changing a list or dict obtained this
// way does not change the skill.
Ref skill_priority(PyObject* self) { return to_py(skill_of(self).priority); }
Ref skill_keywords(PyObject* self) { return to_py(skill_of(self).keywords); }
Ref skill_overlay(PyObject* self) { return to_py(skill_of(self).tool_overlay); }
Ref skill_namespace(PyObject* self) { return to_py(skill_of(self).memory_namespace); }
Ref skill_source(PyObject* self) { return opt_path_to_py(skill_of(self).source_path); }

// ---------------------------------------------------------------------------------------
// AgentDefinition

const host::AgentDefinition& def_of(PyObject* self) { return value_of<host::AgentDefinition>(self); }
Ref def_paths(PyObject* self) { return new_instance(def_of(self).paths); }
Ref def_agent_id(PyObject* self) { return to_py_str(def_of(self).agent_id()); }
// May be None, as the definition need not name a model. LoadedAgent.model is converted as a plain
// string and is therefore never None.
Ref def_model(PyObject* self) { return opt_str(def_of(self).model()); }
Ref def_max_iterations(PyObject* self) { return to_py(def_of(self).max_iterations()); }
Ref def_token_budget(PyObject* self) { return to_py(def_of(self).token_budget()); }
Ref def_time_budget(PyObject* self) { return to_py(def_of(self).time_budget_ms()); }
Ref def_money_budget(PyObject* self) { return to_py(def_of(self).money_budget_usd()); }
Ref def_skillset_id(PyObject* self) { return to_py_str(def_of(self).skillset_id()); }
// The canonical text of the parsed version (0.1.0 for text that is not a version).
Ref def_skillset_version(PyObject* self) { return to_py_str(def_of(self).parsed_skillset_version().to_string()); }
// One body serves the four documents soul, rules, memory and user; Field, a pointer to the data
// member, selects which. It works only for members of type MarkdownDoc, and each read gives a new
// MarkdownDoc object.
template <host::MarkdownDoc host::AgentDefinition::*Field>
Ref def_doc(PyObject* self) {
  return new_instance(def_of(self).*Field);
}
// Skills and hooks are converted in full on every read, so Python code that loops over them
// several times does better to keep the result.
Ref def_skills(PyObject* self) { return records_to_py(def_of(self).skills); }
Ref def_hooks(PyObject* self) { return records_to_py(def_of(self).hooks); }
Ref def_spec_yaml(PyObject* self) { return json_to_py(def_of(self).spec_yaml); }

// ---------------------------------------------------------------------------------------
// LoadedAgent

Ref loaded_definition(PyObject* self) { return new_instance(Borrowed<host::LoadedAgent>(self)->definition); }
// LoadedAgent is registered with frozen = false, so its getters go through Borrowed and not
// value_of. The temporary lives until the end of the return statement, which keeps the borrow in
// force while the field is converted. A new getter should follow the same form and must not keep a
// reference to the field past that statement.
Ref loaded_agent_id(PyObject* self) { return to_py_str(Borrowed<host::LoadedAgent>(self)->agent_id); }
Ref loaded_model(PyObject* self) { return to_py_str(Borrowed<host::LoadedAgent>(self)->model); }
Ref loaded_max_iterations(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->max_iterations); }
Ref loaded_token_budget(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->token_budget); }
Ref loaded_time_budget(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->time_budget_ms); }
Ref loaded_money_budget(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->money_budget_usd); }
Ref loaded_rules(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->rules); }
Ref loaded_facts(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->memory_facts); }
Ref loaded_profile(PyObject* self) { return to_py_str(Borrowed<host::LoadedAgent>(self)->user_profile); }
// skill_count() is a method and not a stored field, and Python sees it as an attribute without
// parentheses. The cast gives to_py a fixed-width integer whatever the width of the count on the
// platform.
Ref loaded_skill_count(PyObject* self) {
  return to_py(static_cast<std::uint64_t>(Borrowed<host::LoadedAgent>(self)->skill_count()));
}
Ref loaded_skill_ids(PyObject* self) { return to_py(Borrowed<host::LoadedAgent>(self)->skill_ids()); }
// Identity and tone are optional, so both getters go through opt_str, while user_profile above is
// a plain string.
Ref loaded_identity(PyObject* self) { return opt_str(Borrowed<host::LoadedAgent>(self)->persona_identity()); }
Ref loaded_tone(PyObject* self) { return opt_str(Borrowed<host::LoadedAgent>(self)->persona_tone()); }

// ---------------------------------------------------------------------------------------
// AgentLoader

constexpr Param kConfigParam[] = {{"config"}};
PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AgentLoader", kConfigParam, args, kwargs);
  // Takes a HostConfig object and not a path, so Python first calls HostConfig.load or
  // load_default and passes the result on.
  return new_instance_of(type, host::AgentLoader(a.instance<host::HostConfig>(0)));
}
Ref loader_agent_ids(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentLoader.agent_ids", {}, args, nargs, kwnames);
  return to_py(Borrowed<host::AgentLoader>(self)->agent_ids());
}
Ref loader_parse(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentLoader.parse", kAgentIdParam, args, nargs, kwnames);
  // The id is copied into a C++ string before the loader is borrowed, so a bad argument raises
  // without a borrow having been taken. The borrow then lasts through parse and the building of
  // the result.
  std::string id = a.get<std::string>(0);
  return new_instance(host_value(Borrowed<host::AgentLoader>(self)->parse(id)));
}
Ref loader_load(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentLoader.load", kAgentIdParam, args, nargs, kwnames);
  // Same order as in loader_parse: first the argument, then the borrow, then host_value, which
  // raises if loading fails.
  std::string id = a.get<std::string>(0);
  return new_instance(host_value(Borrowed<host::AgentLoader>(self)->load(id)));
}

}  // namespace

ClassSpec ClassTraits<host::HostPaths>::spec() {
  using P = host::HostPaths;
  ClassSpec s;
  s.name = "HostPaths";
  s.submodule = "host";
  s.text_signature = "(root)";
  // The signature strings are the text Python shows for the methods, while the Args tables in the
  // functions decide what is accepted. The two are written separately and have to be kept in step
  // by hand.
  s.methods = {method<host_paths_agent>("agent", "($self, agent_id)"),
               method<host_paths_list>("list_agent_ids", "($self)"),
               method<host_paths_ensure>("ensure", "($self)")};
  s.getters = {getter<host_root>("root"),
               getter<host_path_getter<&P::config_yaml>>("config_yaml"),
               getter<host_path_getter<&P::agents_md>>("agents_md"),
               getter<host_path_getter<&P::agents_dir>>("agents_dir"),
               getter<host_path_getter<&P::channels_dir>>("channels_dir"),
               getter<host_path_getter<&P::crons_dir>>("crons_dir"),
               getter<host_path_getter<&P::tools_dir>>("tools_dir"),
               getter<host_path_getter<&P::registry_dir>>("registry_dir"),
               getter<host_path_getter<&P::evals_dir>>("evals_dir"),
               getter<host_path_getter<&P::mcp_dir>>("mcp_dir"),
               getter<host_path_getter<&P::events_jsonl>>("events_jsonl")};
  // The constructor can throw PyErrorSet, for instance from path_arg, and a C++ exception must not
  // unwind through the interpreter's C frames. The slots therefore hold trampolines and not the
  // functions themselves.
  s.slots = {{Py_tp_new, slot(&new_trampoline<host_paths_new>)},
             {Py_tp_repr, slot(&unary_trampoline<host_paths_repr>)}};
  return s;
}

ClassSpec ClassTraits<host::AgentPaths>::spec() {
  using P = host::AgentPaths;
  ClassSpec s;
  s.name = "AgentPaths";
  s.submodule = "host";
  s.text_signature = "(root, agent_id)";
  s.methods = {method<agent_paths_ensure>("ensure", "($self)")};
  // root is the folder passed to the constructor, and agent_id the id passed with it; the
  // remaining attributes are paths the class works out itself, and the template binds them.
  s.getters = {getter<agent_root>("root"),
               getter<agent_id>("agent_id"),
               getter<agent_path_getter<&P::dir>>("dir"),
               getter<agent_path_getter<&P::agent_yaml>>("agent_yaml"),
               getter<agent_path_getter<&P::soul_md>>("soul_md"),
               getter<agent_path_getter<&P::rules_md>>("rules_md"),
               getter<agent_path_getter<&P::memory_md>>("memory_md"),
               getter<agent_path_getter<&P::user_md>>("user_md"),
               getter<agent_path_getter<&P::skills_dir>>("skills_dir"),
               getter<agent_path_getter<&P::hooks_dir>>("hooks_dir"),
               getter<agent_path_getter<&P::state_dir>>("state_dir"),
               getter<agent_path_getter<&P::threads_dir>>("threads_dir"),
               getter<agent_path_getter<&P::checkpoints_dir>>("checkpoints_dir"),
               getter<agent_path_getter<&P::memory_db>>("memory_db")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<agent_paths_new>)},
             {Py_tp_repr, slot(&unary_trampoline<agent_paths_repr>)}};
  return s;
}

ClassSpec ClassTraits<host::HostConfig>::spec() {
  ClassSpec s;
  s.name = "HostConfig";
  s.submodule = "host";
  // The spec has no Py_tp_new slot and no text_signature: a HostConfig is obtained from the two
  // static methods, which can report a failed load as an exception.
  s.methods = {method<config_to_yaml>("to_yaml_string", "($self)"),
               static_method<config_load_default>("load_default", "()"),
               static_method<config_load>("load", "(root)")};
  s.getters = {getter<config_paths>("paths"),
               getter<config_version>("version"),
               getter<config_default_agent>("default_agent"),
               getter<config_default_model>("default_model"),
               getter<config_providers>("providers"),
               getter<config_extra>("extra")};
  return s;
}

ClassSpec ClassTraits<host::ProviderConfig>::spec() {
  ClassSpec s;
  s.name = "ProviderConfig";
  s.submodule = "host";
  // The names, order and defaults repeat kProviderParams, where the last three are marked with
  // opt.
  s.text_signature = "(name, kind, api_key_env=None, base_url=None, extra=None)";
  s.getters = {getter<provider_name>("name"), getter<provider_kind>("kind"), getter<provider_key_env>("api_key_env"),
               getter<provider_base_url>("base_url"), getter<provider_extra>("extra")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<provider_new>)}};
  return s;
}

ClassSpec ClassTraits<host::MarkdownDoc>::spec() {
  ClassSpec s;
  s.name = "MarkdownDoc";
  s.submodule = "host";
  // As with HostConfig, there is no constructor slot; read and parse_str are the static methods
  // that make documents.
  s.methods = {method<doc_is_empty>("is_empty", "($self)"), static_method<doc_read>("read", "(path)"),
               static_method<doc_parse_str>("parse_str", "(text)")};
  s.getters = {getter<doc_body>("body"), getter<doc_source>("source_path"), getter<doc_frontmatter>("frontmatter")};
  return s;
}

ClassSpec ClassTraits<host::SkillDefinition>::spec() {
  ClassSpec s;
  s.name = "SkillDefinition";
  s.submodule = "host";
  s.getters = {getter<skill_id>("id"),
               getter<skill_name>("name"),
               getter<skill_fragment>("instruction_fragment"),
               getter<skill_priority>("priority"),
               getter<skill_keywords>("keywords"),
               getter<skill_overlay>("tool_overlay"),
               getter<skill_namespace>("memory_namespace"),
               getter<skill_source>("source_path")};
  return s;
}

ClassSpec ClassTraits<host::AgentDefinition>::spec() {
  using D = host::AgentDefinition;
  ClassSpec s;
  s.name = "AgentDefinition";
  s.submodule = "host";
  // soul, rules, memory and user are four instances of def_doc, and the other attributes have a
  // function each. There are no setters, so Python can read a definition but not assign to its
  // attributes.
  s.getters = {getter<def_paths>("paths"),
               getter<def_agent_id>("agent_id"),
               getter<def_model>("model"),
               getter<def_max_iterations>("max_iterations"),
               getter<def_token_budget>("token_budget"),
               getter<def_time_budget>("time_budget_ms"),
               getter<def_money_budget>("money_budget_usd"),
               getter<def_skillset_id>("skillset_id"),
               getter<def_skillset_version>("skillset_version"),
               getter<def_doc<&D::soul>>("soul"),
               getter<def_doc<&D::rules>>("rules"),
               getter<def_doc<&D::memory>>("memory"),
               getter<def_doc<&D::user>>("user"),
               getter<def_skills>("skills"),
               getter<def_hooks>("hooks"),
               getter<def_spec_yaml>("spec_yaml")};
  return s;
}

ClassSpec ClassTraits<host::LoadedAgent>::spec() {
  ClassSpec s;
  s.name = "LoadedAgent";
  s.submodule = "host";
  // Goes together with the Borrowed access in the loaded_ getters. The classes in this file that
  // keep the default are read through value_of instead, so changing this flag means changing the
  // getters too.
  s.frozen = false;
  s.getters = {getter<loaded_definition>("definition"),
               getter<loaded_agent_id>("agent_id"),
               getter<loaded_model>("model"),
               getter<loaded_max_iterations>("max_iterations"),
               getter<loaded_token_budget>("token_budget"),
               getter<loaded_time_budget>("time_budget_ms"),
               getter<loaded_money_budget>("money_budget_usd"),
               getter<loaded_rules>("rules"),
               getter<loaded_facts>("memory_facts"),
               getter<loaded_profile>("user_profile"),
               getter<loaded_skill_count>("skill_count"),
               getter<loaded_skill_ids>("skill_ids"),
               getter<loaded_identity>("persona_identity"),
               getter<loaded_tone>("persona_tone")};
  return s;
}

ClassSpec ClassTraits<host::AgentLoader>::spec() {
  ClassSpec s;
  s.name = "AgentLoader";
  s.submodule = "host";
  s.text_signature = "(config)";
  // Not frozen, so all three methods reach the loader through Borrowed.
  s.frozen = false;
  s.methods = {method<loader_agent_ids>("agent_ids", "($self)"), method<loader_parse>("parse", "($self, agent_id)"),
               method<loader_load>("load", "($self, agent_id)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<loader_new>)}};
  return s;
}

// Registers the classes that stand on their own, together with the two module functions.
// MarkdownDoc belongs here although AgentDefinition also returns it.
void add_host_paths_config_and_markdown(Module& m) {
  m.add_class<host::HostPaths>();
  m.add_class<host::AgentPaths>();
  m.add_class<host::HostConfig>();
  m.add_class<host::ProviderConfig>();
  m.add_function(function<default_root>("default_root", "()"));
  m.add_class<host::MarkdownDoc>();
  m.add_function(function<split_bullets>("split_bullets", "(body)"));
  m.add_class<host::SkillDefinition>();
}

// Kept apart from the registration above but dependent on it: AgentLoader takes a HostConfig, and
// AgentDefinition hands out MarkdownDoc objects, and both of those classes are registered there.
void add_agent_loading(Module& m) {
  m.add_class<host::AgentDefinition>();
  m.add_class<host::LoadedAgent>();
  m.add_class<host::AgentLoader>();
}

}  // namespace kelvo::py
