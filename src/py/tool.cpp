// The `tool` submodule: providers and streamed tool-call parsing, tool schemas and
// descriptors, rich-tool results and control commands, permission specs, the handoff tool,
// tool sets, and the two ready-made tool strategies.
#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/version.hpp"
#include "py/guest/classes.hpp"
#include "py/guest/tool_adapter.hpp"
#include "py/strategy_classes.hpp"
#include "py/tool_classes.hpp"
#include "tool/tool_strategy.hpp"

namespace kelvo::py {
namespace {

// ---------------------------------------------------------------------------------------
// ToolSchema

constexpr Param kValueParam[] = {{"value"}};
// Whatever py_to_json accepts becomes the schema. The value is stored as JSON, so later changes to
// the Python object passed in do not reach it.
PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolSchema", kValueParam, args, kwargs);
  return new_instance_of(type, ToolSchemaValue{py_to_json(a[0])});
}
Ref schema_empty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("empty_object", {}, args, nargs, kwnames);
  // ToolSchemaValue holds the bare JSON, so only the value is taken from the native schema.
  return new_instance(ToolSchemaValue{tool::ToolSchema::empty_object().value});
}
Ref schema_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolSchema.to_dict", {}, args, nargs, kwnames);
  // The JSON is copied under a borrow that ends with this statement, and the conversion to Python
  // runs after it. The caller gets a separate structure, and editing it leaves the schema as it
  // was.
  json::Value value = Borrowed<ToolSchemaValue>(self)->value;
  return json_to_py(value);
}
Ref schema_repr(PyObject* self) {
  return to_py_str(fmt::format("ToolSchema({})", json::dump(Borrowed<ToolSchemaValue>(self)->value)));
}

// ---------------------------------------------------------------------------------------
// ToolDescriptor

constexpr Param kDescriptorParams[] = {{"id"}, {"name"}, {"description"}, opt("schema")};
PyObject* descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolDescriptor", kDescriptorParams, args, kwargs);
  tool::ToolDescriptor d;
  d.id = a.get<std::string>(0);
  d.name = a.get<std::string>(1);
  d.description = a.get<std::string>(2);
  // none covers both an omitted argument and an explicit None, matching schema=None in the
  // signature. In either case the descriptor keeps the schema it was default-constructed with.
  if (!a.none(3)) {
    d.schema = a.instance<ToolSchemaValue>(3).value;
  }
  // The native ToolDescriptor is itself the wrapped value, with no holder struct around it, which
  // is why the methods below borrow tool::ToolDescriptor directly.
  return new_instance_of(type, std::move(d));
}
Ref descriptor_id(PyObject* self) { return to_py_str(Borrowed<tool::ToolDescriptor>(self)->id); }
Ref descriptor_name(PyObject* self) { return to_py_str(Borrowed<tool::ToolDescriptor>(self)->name); }
Ref descriptor_description(PyObject* self) { return to_py_str(Borrowed<tool::ToolDescriptor>(self)->description); }
// A method and not a getter, so Python must write d.schema(). Each call wraps a copy in a new
// ToolSchema object.
Ref descriptor_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolDescriptor.schema", {}, args, nargs, kwnames);
  json::Value schema = Borrowed<tool::ToolDescriptor>(self)->schema;
  return new_instance(ToolSchemaValue{std::move(schema)});
}
Ref descriptor_repr(PyObject* self) {
  Borrowed<tool::ToolDescriptor> d(self);
  return to_py_str(fmt::format("ToolDescriptor(id={}, name={})", text::debug_quote(d->id), text::debug_quote(d->name)));
}

// ---------------------------------------------------------------------------------------
// ToolSet

constexpr Param kToolSetParams[] = {{"id"}, {"version"}};
PyObject* toolset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolSet", kToolSetParams, args, kwargs);
  std::string id = a.get<std::string>(0);
  // The result is dropped on purpose: this call makes sure the version is a string before
  // parse_version is handed the raw object below.
  a.get<std::string>(1);
  // Only the id and version are set here; the description, author and tools keep the defaults of
  // ToolSet.
  auto set = std::make_shared<tool::ToolSet>();
  set->id = ToolSetId(std::move(id));
  set->version = parse_version(a[1]);
  return new_instance_of(type, ToolSetHandle{std::move(set)});
}
// The borrow ends when this returns, yet the reference stays good: it points at the set owned by
// the handle's shared_ptr, not into the borrow. It is valid as long as self is alive and keeps
// that set.
const tool::ToolSet& toolset(PyObject* self) { return *Borrowed<ToolSetHandle>(self)->set; }
Ref toolset_id(PyObject* self) { return to_py_str(toolset(self).id.value()); }
Ref toolset_version(PyObject* self) { return to_py_str(toolset(self).version.to_string()); }
Ref toolset_description(PyObject* self) { return to_py_str(toolset(self).description); }
Ref toolset_author(PyObject* self) { return to_py(toolset(self).author); }
// This function goes into the type slot directly, without a trampoline, so guard has to keep C++
// exceptions from reaching the interpreter. On failure it returns -1, the value by which a length
// slot reports an error.
Py_ssize_t toolset_len(PyObject* self) {
  return guard([&] { return static_cast<Py_ssize_t>(toolset(self).tools.size()); }, static_cast<Py_ssize_t>(-1));
}
Ref toolset_repr(PyObject* self) {
  const tool::ToolSet& s = toolset(self);
  return to_py_str(fmt::format("ToolSet(id={}, version={}, tools={})", text::debug_quote(s.id.value()),
                               text::debug_quote(s.version.to_string()), s.tools.size()));
}

using CallArgs = PyObject* const*;

Ref none() { return Ref::borrow(Py_None); }

// The label of the `Callable` passed as argument i.
std::string callable_label(const Args& a, std::size_t i) {
  callable::CallablePtr target = a.instance<CallableHandle>(i).callable;
  // A handle with no callable behind it is an internal fault and not a wrong argument, so it is a
  // C++ logic_error and not one of the Python errors raised elsewhere in this code.
  if (!target) throw std::logic_error("Callable without a native callable");
  return target->label();
}

// ---------------------------------------------------------------------------------------
// Provider

constexpr Param kNameParam[] = {{"name"}};
// The match is exact and case-sensitive: "openai" and "open_ai" give the same provider, while
// "OpenAI" is refused with a ValueError that quotes the name.
PyObject* provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Provider", kNameParam, args, kwargs);
  std::string name = a.get<std::string>(0);
  tool::Provider provider;
  if (name == "openai" || name == "open_ai") {
    provider = tool::Provider::OpenAi;
  } else if (name == "anthropic") {
    provider = tool::Provider::Anthropic;
  } else {
    raise(PyExc_ValueError, "unknown provider: " + text::debug_quote(name));
  }
  // The enum value itself is what the Python object wraps.
  return new_instance_of(type, provider);
}
// The provider is fixed at compile time, so the class spec registers one instantiation for each of
// its two static methods. Another provider needs its own name in the Args label here as well as
// its own registration.
template <tool::Provider P>
Ref provider_make(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(P == tool::Provider::OpenAi ? "openai" : "anthropic", {}, args, nargs, kwnames);
  return new_instance(P);
}
// Read without a Borrowed guard, unlike the other classes in this code. None of the registered
// methods changes a Provider, and its class spec is the one here that does not set frozen to
// false.
Ref provider_name_get(PyObject* self) { return to_py_str(tool::provider_name(unchecked_value<tool::Provider>(self))); }
Ref provider_repr(PyObject* self) {
  return to_py_str(
      fmt::format("Provider({})", text::debug_quote(tool::provider_name(unchecked_value<tool::Provider>(self)))));
}

// ---------------------------------------------------------------------------------------
// ParsedToolCall

Ref call_id(PyObject* self) { return to_py_str(Borrowed<ParsedToolCall>(self)->id); }
Ref call_name(PyObject* self) { return to_py_str(Borrowed<ParsedToolCall>(self)->name); }
Ref call_arguments_raw(PyObject* self) { return to_py_str(Borrowed<ParsedToolCall>(self)->arguments_raw); }
Ref call_arguments(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ParsedToolCall.arguments", {}, args, nargs, kwnames);
  // A call whose arguments cannot be parsed is still a normal object. The failure shows up here as
  // an AgentError, and arguments_raw still gives the text as it was collected.
  Result<json::Value> parsed = Borrowed<ParsedToolCall>(self)->arguments();
  if (!parsed) raise_error(Exc::AgentError, parsed.error());
  return json_to_py(*parsed);
}
Ref call_repr(PyObject* self) {
  Borrowed<ParsedToolCall> c(self);
  return to_py_str(fmt::format("ParsedToolCall(id={}, name={})", text::debug_quote(c->id), text::debug_quote(c->name)));
}

// ---------------------------------------------------------------------------------------
// ToolCallParser

constexpr Param kProviderParam[] = {{"provider"}};
PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolCallParser", kProviderParam, args, kwargs);
  tool::Provider provider = a.instance<tool::Provider>(0);
  // The state holds the parser in an optional: filled means open for more deltas, empty means
  // finished. The provider is chosen once here and no method changes it.
  return new_instance_of(type, ToolCallParserState{tool::ToolCallParser(provider)});
}
// Shared by feed and finish so that both report the same message. Being noreturn, it lets its
// callers use the optional right after the check.
[[noreturn]] void raise_finished() { raise(PyExc_ValueError, "ToolCallParser: parser already finished"); }

constexpr Param kDeltaParam[] = {{"delta"}};
Ref parser_feed(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolCallParser.feed", kDeltaParam, args, nargs, kwnames);
  BorrowedMut<ToolCallParserState> state(self);
  // Checked before the delta is converted, so feeding a finished parser gives this ValueError even
  // if the delta is unusable too.
  if (!state->parser) raise_finished();
  json::Value delta = py_to_json(a[0]);
  // A failed delta leaves the parser open with whatever it applied before the fault.
  Result<void> fed = state->parser->feed(delta);
  // A refused delta is an AgentError, which keeps it apart from the ValueError for a parser that
  // is already finished.
  if (!fed) raise_error(Exc::AgentError, fed.error());
  return none();
}
// Ends the parser and returns its calls as a list, which is empty when there are none. The parser
// can be finished once; a second finish, or a feed after it, raises.
Ref parser_finish(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolCallParser.finish", {}, args, nargs, kwnames);
  std::vector<ParsedToolCall> calls;
  {
    BorrowedMut<ToolCallParserState> state(self);
    if (!state->parser) raise_finished();
    // Moving out of the optional does not empty it, since a moved-from optional still counts as
    // filled. The reset that follows is what marks the state as finished.
    tool::ToolCallParser parser = std::move(*state->parser);
    state->parser.reset();  // finished from here on, whatever happens below
    // finish is called on an rvalue because it uses the parser up. The local copy is dropped when
    // the block closes, together with the mutable borrow.
    calls = std::move(parser).finish();
  }
  // The borrow on the parser state has closed by now, so making the Python objects does not hold
  // it. An error from here on loses the calls, because the parser has already been given up.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(calls.size())));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The list slot takes over the reference, hence release().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(calls[i])).release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------
// HandoffTool and handoff_tool

constexpr Param kTargetAgentParam[] = {{"target_agent"}};
PyObject* handoff_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("HandoffTool", kTargetAgentParam, args, kwargs);
  // Only the label of the callable is taken. The tool stores that text as its target and keeps no
  // hold on the Callable object.
  std::string target = callable_label(a, 0);
  return new_instance_of(type, HandoffToolHandle{std::make_shared<tool::HandoffTool>(std::move(target))});
}
Ref handoff_default_target(PyObject* self) {
  return to_py_str(Borrowed<HandoffToolHandle>(self)->tool->default_target());
}
// Returns a new ToolDescriptor made from a copy, so the caller's object does not depend on the
// handoff tool staying alive.
Ref handoff_descriptor(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HandoffTool.descriptor", {}, args, nargs, kwnames);
  tool::ToolDescriptor copy = Borrowed<HandoffToolHandle>(self)->tool->descriptor();
  return new_instance(std::move(copy));
}
Ref handoff_repr(PyObject* self) {
  return to_py_str(fmt::format("HandoffTool(target={})",
                               text::debug_quote(Borrowed<HandoffToolHandle>(self)->tool->default_target())));
}
Ref fn_handoff_tool(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("handoff_tool", kTargetAgentParam, args, nargs, kwnames);
  // The tool is a local that exists just to produce its descriptor. The result matches
  // HandoffTool(target_agent).descriptor(), without leaving a tool object behind.
  tool::HandoffTool handoff(callable_label(a, 0));
  tool::ToolDescriptor copy = handoff.descriptor();
  return new_instance(std::move(copy));
}

// ---------------------------------------------------------------------------------------
// RichTool

constexpr Param kDescriptorParam[] = {{"descriptor"}};
PyObject* rich_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("RichTool", kDescriptorParam, args, kwargs);
  // The descriptor is stored by value inside the RichTool, and the descriptor method below gives
  // out copies of it.
  return new_instance_of(type, RichToolValue{a.instance<tool::ToolDescriptor>(0)});
}
Ref rich_descriptor(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RichTool.descriptor", {}, args, nargs, kwnames);
  tool::ToolDescriptor copy = Borrowed<RichToolValue>(self)->descriptor;
  return new_instance(std::move(copy));
}
constexpr Param kInvokeRichParam[] = {{"_args"}};
Ref rich_invoke(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RichTool.invoke_rich", kInvokeRichParam, args, nargs, kwnames);
  raise(PyExc_NotImplementedError,
        "RichTool.invoke_rich: register a guest tool factory and dispatch via guest.PyToolAdapter; a "
        "Python-facing RichTool callable interface lands in a follow-up.");
}
Ref rich_repr(PyObject* self) {
  Borrowed<RichToolValue> r(self);
  return to_py_str(fmt::format("RichTool(id={}, name={})", text::debug_quote(r->descriptor.id),
                               text::debug_quote(r->descriptor.name)));
}

// ---------------------------------------------------------------------------------------
// ToolControl and ToolReturn

// The JSON form is built first and only then handed to Python.
template <class T>
Ref variant_to_dict(PyObject* self, const char* what) {
  // Declared outside the block so that it outlives the borrow, which has closed by the time
  // json_to_py runs.
  json::Value form;
  {
    Borrowed<T> v(self);
    try {
      form = v->to_json();
    } catch (const std::exception& e) {
      // Any standard exception from to_json turns into a ValueError that names the class, such as
      // "ToolControl serialize: " followed by the original text. The raise leaves from inside the
      // handler, so this same try does not catch it again.
      raise(PyExc_ValueError, fmt::format("{} serialize: {}", what, e.what()));
    }
  }
  return json_to_py(form);
}
Ref toolcontrol_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolControl.to_dict", {}, args, nargs, kwnames);
  return variant_to_dict<tool::ToolControl>(self, "ToolControl");
}
Ref toolreturn_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolReturn.to_dict", {}, args, nargs, kwnames);
  return variant_to_dict<tool::ToolReturn>(self, "ToolReturn");
}
template <class T>
Ref variant_kind(PyObject* self) {
  return to_py_str(Borrowed<T>(self)->kind());
}
// The class name comes from the class spec, so the printed name follows the registered one.
// Building the whole spec for this is more work than a literal, but it happens only when a repr is
// asked for.
template <class T>
Ref variant_repr(PyObject* self) {
  return to_py_str(
      fmt::format("{}(kind={})", ClassTraits<T>::spec().name, text::debug_quote(Borrowed<T>(self)->kind())));
}

constexpr Param kHandoffParams[] = {{"target"}, opt("payload")};
Ref control_handoff(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("handoff", kHandoffParams, args, nargs, kwnames);
  std::string target = a.get<std::string>(0);
  // An omitted payload and an explicit None both become JSON null, so the receiver cannot tell
  // them apart.
  json::Value payload = a.none(1) ? json::Value(nullptr) : py_to_json(a[1]);
  return new_instance(tool::ToolControl::handoff(std::move(target), std::move(payload)));
}
Ref control_done(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("done", kValueParam, args, nargs, kwnames);
  return new_instance(tool::ToolControl::done(py_to_json(a[0])));
}
constexpr Param kUpdatesParam[] = {{"updates"}};
// Builds the update command from a dict with string keys. The pairs go into a vector in the order
// the dict yields them: {"a": 1, "b": None} becomes ("a", 1) followed by ("b", null).
Ref control_update(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("update", kUpdatesParam, args, nargs, kwnames);
  // Must come first: the items function fetched from the dict type below accepts only a dict or an
  // instance of a subclass.
  a.require_dict(0);
  // Walked through dict's own items view (not a subclass override), so a dict that changes
  // while its values are converted fails with the interpreter's RuntimeError.
  Ref items = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "items"));
  Ref view = check(PyObject_CallOneArg(items.get(), a[0]));
  Ref it = check(PyObject_GetIter(view.get()));
  std::vector<std::pair<std::string, json::Value>> pairs;
  // PyIter_Next gives null both at the end and on an error, so the loop stops in either case and
  // the check after it decides which it was.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    // Tuple items are borrowed from item, which lives until the end of this pass. Key and value
    // must be converted within it.
    std::string key = from_py<std::string>(PyTuple_GET_ITEM(item.get(), 0));
    pairs.emplace_back(std::move(key), py_to_json(PyTuple_GET_ITEM(item.get(), 1)));
  }
  // Without this check, an error during the walk would pass for a normal end and produce a command
  // with some of its entries missing.
  if (PyErr_Occurred()) rethrow_pending();
  return new_instance(tool::ToolControl::update(std::move(pairs)));
}

Ref return_content(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("content", kValueParam, args, nargs, kwnames);
  return new_instance(tool::ToolReturn::content(py_to_json(a[0])));
}
constexpr Param kContentArtifactParams[] = {{"content"}, {"artifact"}};
Ref return_content_and_artifact(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("content_and_artifact", kContentArtifactParams, args, nargs, kwnames);
  // Separate statements fix the order, content before artifact. As arguments of a single call, the
  // order would be up to the compiler, and so would the error reported when both are bad.
  json::Value content = py_to_json(a[0]);
  json::Value artifact = py_to_json(a[1]);
  return new_instance(tool::ToolReturn::content_and_artifact(std::move(content), std::move(artifact)));
}
constexpr Param kCtrlParam[] = {{"ctrl"}};
Ref return_command(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("command", kCtrlParam, args, nargs, kwnames);
  // This is how a control command leaves a tool: build it with one of the ToolControl static
  // methods, then wrap it here.
  return new_instance(tool::ToolReturn::command(a.instance<tool::ToolControl>(0)));
}

// ---------------------------------------------------------------------------------------
// PermissionSpec

constexpr Param kPermissionParams[] = {opt("depends_on"), opt("requires_explicit_grant")};
PyObject* permission_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PermissionSpec", kPermissionParams, args, kwargs);
  PermissionSpecValue v;
  // Only an omitted argument takes the default; None is refused like any other wrong type.
  if (a.given(0)) v.depends_on = a.get<std::vector<std::string>>(0);
  if (a.given(1)) v.requires_explicit_grant = a.get<bool>(1);
  return new_instance_of(type, std::move(v));
}
Ref permission_depends_on(PyObject* self) { return to_py(Borrowed<PermissionSpecValue>(self)->depends_on); }
Ref permission_grant(PyObject* self) { return to_py(Borrowed<PermissionSpecValue>(self)->requires_explicit_grant); }
// Shows how many dependencies there are and not their names, and writes the flag in lower case.
// Two dependencies and a required grant print as PermissionSpec(depends_on=2,
// requires_explicit_grant=true).
Ref permission_repr(PyObject* self) {
  Borrowed<PermissionSpecValue> p(self);
  return to_py_str(fmt::format("PermissionSpec(depends_on={}, requires_explicit_grant={})", p->depends_on.size(),
                               p->requires_explicit_grant ? "true" : "false"));
}

// ---------------------------------------------------------------------------------------
// Tool strategies


constexpr Param kToolsParam[] = {{"tools"}};
Ref fn_static_tool_strategy(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("static_tool_strategy", kToolsParam, args, nargs, kwnames);
  std::vector<tool::ToolDescriptor> descriptors = a.instances<tool::ToolDescriptor>(0);
  std::vector<tool::ToolPtr> tools;
  tools.reserve(descriptors.size());
  // The strategy takes tool pointers while Python supplies bare descriptors, so each one is
  // wrapped in a DescriptorOnlyTool. The order of the list is kept, and the descriptors are moved
  // out of the local vector.
  for (auto& d : descriptors) tools.push_back(std::make_shared<tool::DescriptorOnlyTool>(std::move(d)));
  return new_instance(ToolStrategyHandle{std::make_shared<tool::StaticToolStrategy>(std::move(tools))});
}

constexpr Param kKeywordStrategyParams[] = {{"tools"}, {"keywords"}};
// Pairs each tool with its trigger words. With tools a and b and keywords {"a": ["x"], "c":
// ["y"]}, tool a gets x, tool b gets an empty list, and the entry for c goes unused because the
// loop walks the tools and not the dict.
Ref fn_keyword_tool_strategy(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("keyword_tool_strategy", kKeywordStrategyParams, args, nargs, kwnames);
  std::vector<tool::ToolDescriptor> descriptors = a.instances<tool::ToolDescriptor>(0);
  // Needed before the lookups below, since PyDict_GetItemWithError expects a real dict.
  a.require_dict(1);
  std::vector<tool::KeywordEntry> entries;
  entries.reserve(descriptors.size());
  for (auto& d : descriptors) {
    // Triggers are found by the tool's name; tools sharing a name share them.
    Ref key = to_py_str(d.name);
    // The lookup returns a borrowed pointer, so Ref::borrow is used. Null means either a missing
    // key or an error, and the next line separates them.
    Ref found = Ref::borrow(PyDict_GetItemWithError(a[1], key.get()));
    if (!found && PyErr_Occurred()) rethrow_pending();
    // A tool with no entry in the dict is not an error; it goes into the strategy with no
    // triggers.
    std::vector<std::string> triggers;
    if (found) triggers = from_py<std::vector<std::string>>(found.get());
    // The descriptor is moved only here, after its name has served for the lookup.
    entries.push_back(tool::KeywordEntry{std::move(d), std::move(triggers)});
  }
  return new_instance(ToolStrategyHandle{std::make_shared<tool::KeywordToolStrategy>(std::move(entries))});
}

}  // namespace

ClassSpec ClassTraits<ToolSchemaValue>::spec() {
  ClassSpec s;
  s.name = "ToolSchema";
  s.submodule = "tool";
  s.text_signature = "(value)";
  s.frozen = false;
  // empty_object is static, so Python calls it on the class without building a schema first.
  s.methods = {static_method<schema_empty>("empty_object", "()"), method<schema_to_dict>("to_dict", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<schema_new>)}, {Py_tp_repr, slot(&unary_trampoline<schema_repr>)}};
  return s;
}

ClassSpec ClassTraits<tool::ToolDescriptor>::spec() {
  ClassSpec s;
  s.name = "ToolDescriptor";
  s.submodule = "tool";
  s.text_signature = "(id, name, description, schema=None)";
  s.frozen = false;
  s.methods = {method<descriptor_schema>("schema", "($self)")};
  s.getters = {getter<descriptor_id>("id"), getter<descriptor_name>("name"),
               getter<descriptor_description>("description")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<descriptor_new>)},
             {Py_tp_repr, slot(&unary_trampoline<descriptor_repr>)}};
  return s;
}

ClassSpec ClassTraits<ToolSetHandle>::spec() {
  ClassSpec s;
  s.name = "ToolSet";
  s.submodule = "tool";
  s.text_signature = "(id, version)";
  s.frozen = false;
  s.getters = {getter<toolset_id>("id"), getter<toolset_version>("version"),
               getter<toolset_description>("description"), getter<toolset_author>("author")};
  // The length slot is what makes len() work on a ToolSet. It holds the function itself, not a
  // trampoline, because toolset_len does its own guarding.
  s.slots = {{Py_tp_new, slot(&new_trampoline<toolset_new>)},
             {Py_tp_repr, slot(&unary_trampoline<toolset_repr>)},
             {Py_sq_length, slot(&toolset_len)}};
  return s;
}

ClassSpec ClassTraits<tool::Provider>::spec() {
  ClassSpec s;
  s.name = "Provider";
  s.submodule = "tool";
  s.text_signature = "(name)";
  // The two template instantiations give Provider.anthropic() and Provider.openai() as
  // alternatives to passing a name to the constructor.
  s.methods = {static_method<provider_make<tool::Provider::Anthropic>>("anthropic", "()"),
               static_method<provider_make<tool::Provider::OpenAi>>("openai", "()")};
  s.getters = {getter<provider_name_get>("name")};
  // Equality without a hash: CPython then makes the class unhashable.
  s.slots = {{Py_tp_new, slot(&new_trampoline<provider_new>)},
             {Py_tp_repr, slot(&unary_trampoline<provider_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<tool::Provider>>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}

ClassSpec ClassTraits<ParsedToolCall>::spec() {
  ClassSpec s;
  s.name = "ParsedToolCall";
  s.submodule = "tool";
  s.frozen = false;
  s.methods = {method<call_arguments>("arguments", "($self)")};
  s.getters = {getter<call_id>("id"), getter<call_name>("name"), getter<call_arguments_raw>("arguments_raw")};
  // No constructor slot is listed; in this code the objects come from ToolCallParser.finish.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<call_repr>)}};
  return s;
}

ClassSpec ClassTraits<ToolCallParserState>::spec() {
  ClassSpec s;
  s.name = "ToolCallParser";
  s.submodule = "tool";
  s.text_signature = "(provider)";
  s.frozen = false;
  s.methods = {method<parser_feed>("feed", "($self, delta)"), method<parser_finish>("finish", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<parser_new>)}};
  return s;
}

ClassSpec ClassTraits<HandoffToolHandle>::spec() {
  ClassSpec s;
  s.name = "HandoffTool";
  s.submodule = "tool";
  s.doc =
      "Wrapper of the standard handoff tool. `target_agent` is a `Callable` whose\n"
      "label is used as the handoff target name; when invoked, the wrapped tool\n"
      "returns a control-flow command that hands off to that target with the payload.";
  s.text_signature = "(target_agent)";
  s.frozen = false;
  s.methods = {method<handoff_descriptor>("descriptor", "($self)")};
  s.getters = {getter<handoff_default_target>("default_target")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<handoff_new>)}, {Py_tp_repr, slot(&unary_trampoline<handoff_repr>)}};
  return s;
}

ClassSpec ClassTraits<RichToolValue>::spec() {
  ClassSpec s;
  s.name = "RichTool";
  s.submodule = "tool";
  s.doc =
      "Python-facing handle for a `RichTool`. Pairs a `ToolDescriptor`\n"
      "with an asynchronous invoker that returns a `ToolReturn`.\n"
      "\n"
      "Constructing a fully-functional `RichTool` from Python (a target\n"
      "callable that maps args -> `ToolReturn`) is part of the broader\n"
      "guest-mode wiring; this scaffold exposes the descriptor end of the\n"
      "surface. Use `invoke_rich` to evaluate against a Python target.";
  s.text_signature = "(descriptor)";
  s.frozen = false;
  s.methods = {method<rich_descriptor>("descriptor", "($self)"), method<rich_invoke>("invoke_rich", "($self, _args)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<rich_new>)}, {Py_tp_repr, slot(&unary_trampoline<rich_repr>)}};
  return s;
}

ClassSpec ClassTraits<tool::ToolControl>::spec() {
  ClassSpec s;
  s.name = "ToolControl";
  s.submodule = "tool";
  s.doc =
      "Control-flow command a rich tool may return: `handoff`, `done`, or\n"
      "`update`. Variants are constructed via the static methods.";
  s.frozen = false;
  // With no constructor slot listed, the three static methods are the way to obtain a command, and
  // to_dict and kind read it back.
  s.methods = {method<toolcontrol_to_dict>("to_dict", "($self)"),
               static_method<control_handoff>("handoff", "(target, payload=None)"),
               static_method<control_done>("done", "(value)"),
               static_method<control_update>("update", "(updates)")};
  s.getters = {getter<variant_kind<tool::ToolControl>>("kind")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<variant_repr<tool::ToolControl>>)}};
  return s;
}

ClassSpec ClassTraits<tool::ToolReturn>::spec() {
  ClassSpec s;
  s.name = "ToolReturn";
  s.submodule = "tool";
  s.doc =
      "What a `RichTool` may return: model-visible `content`, content +\n"
      "out-of-band `artifact`, or a control-flow `command`.";
  s.frozen = false;
  // Laid out like ToolControl: static methods build the variants, and the shared variant templates
  // supply to_dict, kind and repr for both classes.
  s.methods = {method<toolreturn_to_dict>("to_dict", "($self)"),
               static_method<return_content>("content", "(value)"),
               static_method<return_content_and_artifact>("content_and_artifact", "(content, artifact)"),
               static_method<return_command>("command", "(ctrl)")};
  s.getters = {getter<variant_kind<tool::ToolReturn>>("kind")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<variant_repr<tool::ToolReturn>>)}};
  return s;
}

ClassSpec ClassTraits<PermissionSpecValue>::spec() {
  ClassSpec s;
  s.name = "PermissionSpec";
  s.submodule = "tool";
  s.text_signature = "(depends_on=..., requires_explicit_grant=False)";
  s.frozen = false;
  s.getters = {getter<permission_depends_on>("depends_on"), getter<permission_grant>("requires_explicit_grant")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<permission_new>)},
             {Py_tp_repr, slot(&unary_trampoline<permission_repr>)}};
  return s;
}

constexpr Param kBuildToolsetParams[] = {{"id"}, {"version"}, opt("keys")};
// Sits outside the unnamed namespace and so has external linkage; build_tool below does not
// register it. The version goes on as text, whereas the ToolSet constructor parses it itself.
Ref build_guest_toolset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("build_guest_toolset", kBuildToolsetParams, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  std::string version = a.get<std::string>(1);
  // Omitted keys stay an empty optional and are passed on that way, so leaving them out is
  // distinct from giving an empty list.
  auto keys = a.get_opt<std::vector<std::string>>(2);
  return new_instance(ToolSetHandle{guest::build_toolset_from_factories(id, version, keys)});
}

// The two strategy functions return a ToolStrategyHandle, which is not among the classes added
// here. attach comes last, so the parent receives the submodule once all its classes and functions
// are in place.
void build_tool(Module& parent) {
  Module m = Module::create("tool");
  m.add_class<ToolSchemaValue>();
  m.add_class<tool::ToolDescriptor>();
  m.add_class<tool::Provider>();
  m.add_class<ParsedToolCall>();
  m.add_class<ToolCallParserState>();
  m.add_class<ToolSetHandle>();
  m.add_class<HandoffToolHandle>();
  m.add_class<RichToolValue>();
  m.add_class<tool::ToolControl>();
  m.add_class<tool::ToolReturn>();
  m.add_class<PermissionSpecValue>();
  m.add_function(function<fn_handoff_tool>("handoff_tool", "(target_agent)"));
  m.add_function(function<fn_static_tool_strategy>("static_tool_strategy", "(tools)"));
  m.add_function(function<fn_keyword_tool_strategy>("keyword_tool_strategy", "(tools, keywords)"));
  parent.attach(m);
}

}  // namespace kelvo::py
