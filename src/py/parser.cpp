// The `parser` submodule: output parsers with their format instructions, the unified Parser
// handle, repair wrappers with Python-backed repair models, and the streaming partial-JSON
// parser.
#include <fmt/format.h>

#include "parser/output_parsers.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/guest/prompting_adapters.hpp"
#include "py/guest/registry.hpp"
#include "py/prompting_classes.hpp"

namespace kelvo::py {

// The reading parsers as Python classes: each shares its native parser with every Parser
// handle made from it by to_parser().
template <class P>
struct ParserClass {
  // Points to a const parser because several handles and running parses can use the same object at
  // once. It also outlives this Python object for as long as one of them still holds it.
  std::shared_ptr<const P> parser;
};

using XmlParserClass = ParserClass<parser::XmlParser>;
using JsonParserClass = ParserClass<parser::JsonParser>;
using YamlParserClass = ParserClass<parser::YamlParser>;
using CommaListParserClass = ParserClass<parser::CommaListParser>;
using JsonSchemaParserClass = ParserClass<parser::JsonSchemaParser>;

// One declaration covers the five parser classes, and each then defines its own `spec()` near the
// end. `class_new` calls that `spec()` too, so the definitions must come before anything that
// would instantiate it.
template <class P>
struct ClassTraits<ParserClass<P>> {
  static ClassSpec spec();
};

namespace {

constexpr Param kRawParam[] = {{"raw"}};

// Chooses the conversion by the parser's output type at compile time: JSON values go through the
// JSON bridge, and other types, such as the comma list's result, use the general `to_py`.
template <class T>
Ref output_to_py(const T& value) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return json_to_py(value);
  } else {
    return to_py(value);
  }
}

// Keeps the parser for the whole parse; the Python object is not held.
template <class P>
Task<CompletionPtr> parse_task(std::shared_ptr<const P> p, std::string raw) {
  auto parsing = p->parse(std::move(raw));
  auto r = co_await std::move(parsing);
  // The native result is moved into a completion, and the Python value or exception is made only
  // when that completion runs. The coroutine body itself therefore touches no Python objects. A
  // failed parse is raised as `AgentError`.
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    return output_to_py(*r);
  });
}

// Shared by `Parser.parse` and the parser classes. The text is converted to an owned string before
// the task is created, so a wrong argument type raises at the call and not at the `await`, and the
// task does not depend on the Python string.
template <class P>
Ref spawn_parse(std::shared_ptr<const P> p, const Args& a) {
  std::string raw = a.get<std::string>(0);
  return spawn_awaitable(parse_task(std::move(p), std::move(raw)));
}

// ---- Parser and RepairModel --------------------------------------------------------------

Ref parser_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Parser.parse", kRawParam, args, nargs, kwnames);
  // The task gets its own copy of the shared pointer and the borrow ends with this statement, so
  // several parses of one handle can be awaited at the same time.
  return spawn_parse(Borrowed<ParserHandle>(self)->parser, a);
}
Ref parser_instructions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Parser.format_instructions", {}, args, nargs, kwnames);
  return to_py_str(Borrowed<ParserHandle>(self)->parser->format_instructions());
}
Ref parser_repr(PyObject*) { return to_py_str("Parser(handle)"); }

// Follows the same pattern as `parse_task`: the shared pointer parameter keeps the model alive
// until the repair ends, and the completion turns the result into a Python string or an
// `AgentError`.
Task<CompletionPtr> repair_task(parser::RepairModelPtr model, std::string original, std::string hint) {
  auto repairing = model->repair(std::move(original), std::move(hint));
  Result<std::string> r = co_await std::move(repairing);
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    return to_py_str(*r);
  });
}
constexpr Param kRepairParams[] = {{"original"}, {"hint"}};
// Calls the model directly, outside any repairing parser. Both texts are converted first, so the
// coroutine owns its input when it starts.
Ref repair_model_repair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RepairModel.repair", kRepairParams, args, nargs, kwnames);
  std::string original = a.get<std::string>(0);
  std::string hint = a.get<std::string>(1);
  return spawn_awaitable(repair_task(Borrowed<RepairModelHandle>(self)->model, std::move(original), std::move(hint)));
}
Ref repair_model_repr(PyObject*) { return to_py_str("RepairModel(handle)"); }

// ---- The reading parsers -----------------------------------------------------------------

template <class P>
Ref class_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("parse", kRawParam, args, nargs, kwnames);
  return spawn_parse(Borrowed<ParserClass<P>>(self)->parser, a);
}
template <class P>
Ref class_instructions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("format_instructions", {}, args, nargs, kwnames);
  return to_py_str(Borrowed<ParserClass<P>>(self)->parser->format_instructions());
}
// Makes a `ParserHandle` that shares this object's parser, so the original stays usable and both
// work on the same native object.
template <class P>
Ref class_to_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("to_parser", {}, args, nargs, kwnames);
  std::shared_ptr<const P> p = Borrowed<ParserClass<P>>(self)->parser;
  // The comma list parser yields a list and not the JSON value that a `ParserHandle` works with,
  // so `lift_list` adapts it. The others convert to the handle's pointer type as they are.
  if constexpr (std::is_same_v<P, parser::CommaListParser>) {
    return new_instance(ParserHandle{parser::lift_list(std::move(p))});
  } else {
    return new_instance(ParserHandle{std::move(p)});
  }
}
// Constructor for the four parsers that take no arguments. The name for argument errors is read
// from the class's own `spec()`, which lets one template serve them all.
template <class P>
PyObject* class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a(ClassTraits<ParserClass<P>>::spec().name, {}, args, kwargs);
  return new_instance_of(type, ParserClass<P>{std::make_shared<const P>()});
}
constexpr Param kSchemaParam[] = {{"schema"}};
// Separate from `class_new` because this parser needs a schema. The Python object is converted to
// a native JSON value once, here, and that value is moved into the parser.
PyObject* json_schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("JsonSchemaParser", kSchemaParam, args, kwargs);
  json::Value schema = py_to_json(a[0]);
  return new_instance_of(type, JsonSchemaParserClass{std::make_shared<const parser::JsonSchemaParser>(std::move(schema))});
}

// Common description of the five classes. The constructor comes in as `make`, since the schema
// parser needs a different one, and only the JSON parser gets a docstring for `to_parser`.
template <class P>
ClassSpec parser_class_spec(const char* name, const char* sig, PyObject* (*make)(PyTypeObject*, PyObject*, PyObject*)) {
  ClassSpec s;
  s.name = name;
  s.submodule = "parser";
  s.text_signature = sig;
  s.frozen = false;
  const char* to_parser_doc =
      std::is_same_v<P, parser::JsonParser>
          ? "Lift into the unified `Parser` handle so it can be passed to\n`output_fixing_parser` / `retry_with_error_parser`."
          : "";
  s.methods = {method<class_parse<P>>("parse", "($self, raw)"),
               method<class_instructions<P>>("format_instructions", "($self)"),
               method<class_to_parser<P>>("to_parser", "($self)", to_parser_doc)};
  s.slots = {{Py_tp_new, slot(make)}};
  return s;
}

// ---- StreamingPartialJsonParser ----------------------------------------------------------

PyObject* streaming_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("StreamingPartialJsonParser", {}, args, kwargs);
  return new_instance_of(type, parser::StreamingPartialJsonParser{});
}
constexpr Param kChunkParam[] = {{"chunk"}};
// Adds a chunk and returns the value parsed so far. The object keeps the state between calls, so
// chunks must be fed in the order they arrive.
Ref streaming_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingPartialJsonParser.feed", kChunkParam, args, nargs, kwnames);
  // A view and not a copy: it points at text owned by the Python string, which the caller keeps
  // alive for the length of this call. It must not be stored beyond it.
  std::string_view chunk;
  try {
    if (!PyUnicode_Check(a[0])) raise_cannot_convert(a[0], "PyString");
    chunk = str_view(a[0]);
  } catch (const PyErrorSet&) {
    // Ties a conversion error to the `chunk` parameter, as the checks above do not know which
    // argument they were given.
    a.prefix_type_error(0);
  }
  // Taken after the argument has been checked, and named so that it lasts until the function
  // returns. The result is thus converted while the parser is still borrowed.
  BorrowedMut<parser::StreamingPartialJsonParser> p(self);
  auto r = p->feed(chunk);
  if (!r) raise(PyExc_ValueError, r.error().message());
  // The result has two layers. The outer one says whether feeding failed, which was handled above;
  // the inner one is empty while there is no value to show yet, and that becomes `None`. Hence the
  // double dereference below.
  if (!*r) return Ref::borrow(Py_None);
  return json_to_py(**r);
}
// Ends the stream and returns the final value. Unlike `feed`, which raises `ValueError` for every
// failure, this separates two kinds of error.
Ref streaming_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StreamingPartialJsonParser.finish", {}, args, nargs, kwnames);
  BorrowedMut<parser::StreamingPartialJsonParser> p(self);
  auto r = p->finish();
  if (!r) {
    // Calling on a parser that is already finished is a mistake in the calling code, so it raises
    // `ValueError`. The other codes become an `AgentError`, the same exception a failed `parse`
    // gives.
    if (r.error().code == parser::StreamError::Code::AlreadyFinished) raise(PyExc_ValueError, r.error().message());
    raise_error(Exc::AgentError, r.error().to_agent_error());
  }
  return json_to_py(*r);
}

// ---- Functions ---------------------------------------------------------------------------

constexpr Param kFixingParams[] = {{"inner"}, {"repair"}, opt("max_attempts")};
// Copies both shared pointers, so the new parser keeps `inner` and `repair` alive on its own. The
// result is again a `ParserHandle` and can be the `inner` of another wrapper, in which case the
// repair attempts of the two layers are counted separately.
Ref fn_output_fixing_parser(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("output_fixing_parser", kFixingParams, args, nargs, kwnames);
  auto inner = a.instance<ParserHandle>(0).parser;
  auto repair = a.instance<RepairModelHandle>(1).model;
  std::uint32_t max_attempts = a.get_or<std::uint32_t>(2, 3);
  return new_instance(
      ParserHandle{std::make_shared<const parser::OutputFixingParser>(std::move(inner), std::move(repair), max_attempts)});
}

constexpr Param kRetryParams[] = {{"inner"}, {"repair"}, {"original_prompt"}, opt("max_retries")};
// Differs from the fixing parser in that it also stores the original prompt. The prompt is fixed
// when the parser is made, so each new prompt needs a new parser.
Ref fn_retry_with_error_parser(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("retry_with_error_parser", kRetryParams, args, nargs, kwnames);
  auto inner = a.instance<ParserHandle>(0).parser;
  auto repair = a.instance<RepairModelHandle>(1).model;
  std::string prompt = a.get<std::string>(2);
  std::uint32_t max_retries = a.get_or<std::uint32_t>(3, 3);
  return new_instance(ParserHandle{std::make_shared<const parser::RetryWithErrorParser>(
      std::move(inner), std::move(repair), std::move(prompt), max_retries)});
}

constexpr Param kVariantsParam[] = {{"variants"}};
// The enum parser yields text, so `lift_text` adapts it to the JSON result of a `ParserHandle`, as
// `lift_list` does for lists. There is no separate Python class for it.
Ref fn_enum_parser(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("enum_parser", kVariantsParam, args, nargs, kwnames);
  auto variants = a.get<std::vector<std::string>>(0);
  return new_instance(ParserHandle{parser::lift_text(std::make_shared<const parser::EnumParser>(std::move(variants)))});
}

// Returns a ready `ParserHandle`, while `JsonSchemaParser` is a class whose object has to go
// through `to_parser()` first. The two use different native parsers.
Ref fn_schema_parser(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("schema_parser", kSchemaParam, args, nargs, kwnames);
  json::Value schema = py_to_json(a[0]);
  return new_instance(
      ParserHandle{std::make_shared<const parser::SchemaParser>(parser::SchemaParser::for_schema(schema))});
}

constexpr Param kKeyParam[] = {{"key"}};
// Resolves the key once, when the model is made, and keeps the resulting target for the later
// repair calls.
Ref fn_repair_model_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("repair_model_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  guest::GuestTarget target =
      guest::require_guest_factory({"repair_model", "parser:repair_model"}, key, guest::KeyShown::quoted);
  return new_instance(RepairModelHandle{std::make_shared<const guest::GuestRepairModel>(std::move(target))});
}

}  // namespace

// Has no constructor slot, as a handle needs an existing native parser behind it.
ClassSpec ClassTraits<ParserHandle>::spec() {
  ClassSpec s;
  s.name = "Parser";
  s.submodule = "parser";
  s.doc = "A shared output parser whose result is a JSON value: any parser lifted with `to_parser()`,\n"
          "or one built by `enum_parser`, `schema_parser`, `output_fixing_parser` or\n"
          "`retry_with_error_parser`.";
  s.frozen = false;
  s.methods = {method<parser_parse>("parse", "($self, raw)"),
               method<parser_instructions>("format_instructions", "($self)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<parser_repr>)}};
  return s;
}

// Also without a constructor slot; in this module the handles come from
// `repair_model_from_factory`.
ClassSpec ClassTraits<RepairModelHandle>::spec() {
  ClassSpec s;
  s.name = "RepairModel";
  s.submodule = "parser";
  s.frozen = false;
  s.methods = {method<repair_model_repair>("repair", "($self, original, hint)",
                                            "Invoke the repair model. Returns the corrected raw string.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<repair_model_repr>)}};
  return s;
}

template <>
ClassSpec ClassTraits<XmlParserClass>::spec() {
  return parser_class_spec<parser::XmlParser>("XmlParser", "()", &new_trampoline<class_new<parser::XmlParser>>);
}
template <>
ClassSpec ClassTraits<JsonParserClass>::spec() {
  return parser_class_spec<parser::JsonParser>("JsonParser", "()", &new_trampoline<class_new<parser::JsonParser>>);
}
template <>
ClassSpec ClassTraits<YamlParserClass>::spec() {
  return parser_class_spec<parser::YamlParser>("YamlParser", "()", &new_trampoline<class_new<parser::YamlParser>>);
}
template <>
ClassSpec ClassTraits<CommaListParserClass>::spec() {
  return parser_class_spec<parser::CommaListParser>("CommaListParser", "()",
                                                    &new_trampoline<class_new<parser::CommaListParser>>);
}
// The only one of the five with a parameter in its signature, so it passes `json_schema_new` in
// place of the shared constructor.
template <>
ClassSpec ClassTraits<JsonSchemaParserClass>::spec() {
  return parser_class_spec<parser::JsonSchemaParser>("JsonSchemaParser", "(schema)", &new_trampoline<json_schema_new>);
}

// Describes the native parser class directly, with no handle struct in between, which matches how
// `streaming_new` stores it.
ClassSpec ClassTraits<parser::StreamingPartialJsonParser>::spec() {
  ClassSpec s;
  s.name = "StreamingPartialJsonParser";
  s.submodule = "parser";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = {method<streaming_feed>("feed", "($self, chunk)",
                                      "Feed a chunk of JSON text. Returns the latest parse result (or\n`None` if no valid prefix yet)."),
               method<streaming_finish>("finish", "($self)",
                                        "Drain the final value. After `finish()` the parser is consumed.")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<streaming_new>)}};
  return s;
}

// Registers the classes and functions, then attaches the finished submodule. The defaults in the
// signature strings are only text for Python's help: the values that count are in the functions,
// such as 3 for `max_attempts`, so the two must be changed together.
void build_parser(Module& parent) {
  Module m = Module::create("parser");
  m.add_class<ParserHandle>();
  m.add_class<RepairModelHandle>();
  m.add_class<JsonParserClass>();
  m.add_class<JsonSchemaParserClass>();
  m.add_class<CommaListParserClass>();
  m.add_class<XmlParserClass>();
  m.add_class<YamlParserClass>();
  m.add_class<parser::StreamingPartialJsonParser>();
  m.add_function(function<fn_output_fixing_parser>(
      "output_fixing_parser", "(inner, repair, max_attempts=3)",
      "A Parser that, when `inner` fails, shows `repair` the format instructions and the failed\n"
      "output and parses its answer again, up to `max_attempts` repair calls (0 counts as 1)."));
  m.add_function(function<fn_retry_with_error_parser>(
      "retry_with_error_parser", "(inner, repair, original_prompt, max_retries=3)",
      "A Parser that, when `inner` fails, shows `repair` the original prompt and the parse error\n"
      "and parses its answer again, up to `max_retries` repair calls (0 counts as 1)."));
  m.add_function(function<fn_enum_parser>("enum_parser", "(variants)"));
  m.add_function(function<fn_schema_parser>("schema_parser", "(schema)"));
  m.add_function(function<fn_repair_model_from_factory>(
      "repair_model_from_factory", "(key)",
      "A RepairModel backed by the Python object registered under `key` (kind \"repair_model\",\n"
      "else \"parser:repair_model\"): its `repair(original, hint)` returns the corrected text, or\n"
      "a coroutine that resolves to it."));
  parent.attach(m);
}

}  // namespace kelvo::py
