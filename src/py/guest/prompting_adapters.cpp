/*
 * Runs Python objects as text strategies, instruction strategies and repair models. The public
 * methods differ in method name, labels, arguments and converters, and share one template that
 * makes the call and words its failures. Each converter comes in two forms, one reading the Python
 * object directly and one reading the JSON form of an awaited answer. The two must accept the same
 * shapes, or a method would behave differently once made async.
 */
#include "py/guest/prompting_adapters.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/views.hpp"
#include "py/prompting_classes.hpp"

namespace kelvo::py::guest {
namespace {

// The pointers are not owned; the strings behind them must last until the call has been awaited,
// since the call label is read after that.
struct Labels {
  const char* call;    // the call raised
  const char* result;  // the result has the wrong shape
};

// Either the converted value or an error text already in the "Type: message" form of a Python
// exception.
template <class T>
using Read = boost::system::result<T, std::string>;

// The name Python gives the type of the object a JSON value came from.
std::string_view py_type_of(const json::Value& v) {
  // Signed and unsigned numbers both read as "int", as Python has a single integer type.
  switch (v.type()) {
    case json::Value::value_t::null: return "NoneType";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "int";
    case json::Value::value_t::number_float: return "float";
    case json::Value::value_t::string: return "str";
    case json::Value::value_t::array: return "list";
    default: return "dict";
  }
}

// The number 3 with target "PyString" gives "TypeError: 'int' object cannot be converted to
// 'PyString'".
std::string cannot_convert(const json::Value& v, std::string_view target) {
  return fmt::format("TypeError: '{}' object cannot be converted to '{}'", py_type_of(v), target);
}

// One call of a Python-backed component over the shared guest path. A plain result is read
// from the Python object itself (`from_py`, under the GIL, throwing PyErrorSet on a wrong
// shape); what a returned coroutine gave is read from its JSON form (`from_json`).
template <class T, class MakeArgs, class FromPy, class FromJson>
Task<Result<T>> call_component(GuestTarget target, const char* method, Labels labels, MakeArgs make_args,
                               FromPy from_py_fn, FromJson from_json_fn) {
  // The readers may outlive this frame (a call cancelled while its coroutine ends): they own
  // their labels and the slot they fill.
  auto out = std::make_shared<std::optional<Result<T>>>();
  // A copy is needed because the label may point into a string local to the caller, as in
  // resolve_guest_text.
  auto result_label = std::make_shared<const std::string>(labels.result);
  ReadResult read_plain = [out, result_label, from_py_fn](PyObject* value) -> GuestResult {
    try {
      out->emplace(from_py_fn(value));
    } catch (const PyErrorSet&) {
      // A wrong shape is stored as the component's error and the call still counts as successful,
      // so the text is not labelled a second time below.
      out->emplace(AgentError::internal(fmt::format("{}: {}", *result_label, take_pending_description())));
    }
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  // If the awaited value has no JSON form, that error is returned as it is and the slot stays
  // empty; the step switch below then words it.
  ReadResult read_awaited = [out, result_label, from_json_fn](PyObject* value) -> GuestResult {
    GuestResult converted = read_json(value);
    if (!converted) return converted;
    Read<T> read = from_json_fn(*converted);
    if (read) {
      out->emplace(std::move(*read));
    } else {
      out->emplace(AgentError::internal(fmt::format("{}: {}", *result_label, read.error())));
    }
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  auto calling = invoke_guest_reading(std::move(target), method, std::move(make_args), Resolve::MethodOrFactoryOrTarget,
                                      std::move(read_plain), std::move(read_awaited));
  GuestResult r = co_await std::move(calling);
  // Both readers fill the slot before they report success, so a successful call means the optional
  // holds a value.
  if (r) co_return std::move(**out);
  const GuestError& e = r.error();
  // An exception raised by the coroutine, or the loop refusing it ("Event loop is closed"),
  // reads as a failed await.
  constexpr std::string_view kRaised = "RuntimeError: ";
  switch (e.step) {
    case GuestStep::Call:
      co_return e.to_error(ErrorKind::Internal, fmt::format("{}: {}", labels.call, e.text));
    case GuestStep::Await:
      co_return e.to_error(ErrorKind::Internal, "await: " + e.text);
    case GuestStep::Inspect:
      // The type name is cut off here: "RuntimeError: Event loop is closed" becomes "await: Event
      // loop is closed". The Await case keeps its text whole.
      if (std::string_view(e.text).starts_with(kRaised)) {
        co_return e.to_error(ErrorKind::Internal, "await: " + e.text.substr(kRaised.size()));
      }
      co_return e.to_error(ErrorKind::Internal, "inspect coroutine: " + e.text);
    case GuestStep::Result:
      break;
  }
  co_return e.to_error(ErrorKind::Internal, fmt::format("{}: {}", *result_label, e.text));
}

auto context_and_remaining(const AgentContext& context, const TokenBudget& budget) {
  // Captured by reference, so the context and budget must stay alive until the arguments have been
  // built.
  return [&context, &budget] {
    Ref remaining = check(PyDict_New());
    Ref n = to_py(budget.remaining);
    // The dict takes its own reference to the number, so n still releases the one it holds.
    if (PyDict_SetItemString(remaining.get(), "remaining", n.get()) < 0) rethrow_pending();
    return std::vector<Ref>{agent_context_to_py(context), std::move(remaining)};
  };
}

std::string text_from_py(PyObject* obj) { return from_py<std::string>(obj); }

Read<std::string> text_from_json(const json::Value& v) {
  if (!v.is_string()) return Read<std::string>(boost::system::in_place_error, cannot_convert(v, "PyString"));
  return Read<std::string>(boost::system::in_place_value, v.get<std::string>());
}

strategy::RenderedInstructions instructions_from_py(PyObject* obj) {
  if (is_instance<strategy::RenderedInstructions>(obj)) return *Borrowed<strategy::RenderedInstructions>(obj);
  if (!PyDict_Check(obj)) raise_cannot_convert(obj, "PyDict");
  PyObject* prompt = PyDict_GetItemString(obj, "system_prompt");
  // The lookup returns null for an absent key, which must not reach the conversion.
  if (prompt == nullptr) raise(PyExc_KeyError, "missing 'system_prompt'");
  strategy::RenderedInstructions out;
  out.system_prompt = from_py<std::string>(prompt);
  // The dict only lends the value, so a reference is held through the conversion. Without the key
  // the estimate keeps its default.
  if (Ref tokens = Ref::borrow(PyDict_GetItemString(obj, "estimated_tokens"))) {
    out.estimated_tokens = from_py<std::uint32_t>(tokens.get());
  }
  return out;
}

// JSON counterpart of instructions_from_py. No Python exception exists at this point, so the
// messages are written out as text.
Read<strategy::RenderedInstructions> instructions_from_json(const json::Value& v) {
  using R = Read<strategy::RenderedInstructions>;
  if (!v.is_object()) return R(boost::system::in_place_error, cannot_convert(v, "PyDict"));
  auto prompt = v.find("system_prompt");
  // The doubled quoting copies Python, where the text of a KeyError is the repr of its message.
  if (prompt == v.end()) return R(boost::system::in_place_error, "KeyError: \"missing 'system_prompt'\"");
  if (!prompt->is_string()) return R(boost::system::in_place_error, cannot_convert(*prompt, "PyString"));
  strategy::RenderedInstructions out;
  out.system_prompt = prompt->get<std::string>();
  auto tokens = v.find("estimated_tokens");
  if (tokens != v.end()) {
    // JSON keeps booleans and floats apart from integers, so true, 3.0 and null are refused here.
    if (!tokens->is_number_integer()) return R(boost::system::in_place_error, cannot_convert(*tokens, "int"));
    // Accepts 0 to 4294967295; 4294967296 and -1 are out of range. Signed storage needs both
    // bounds tested, unsigned only the upper one.
    bool fits = tokens->is_number_unsigned() ? tokens->get<std::uint64_t>() <= 0xFFFFFFFFull : tokens->get<std::int64_t>() >= 0 && tokens->get<std::int64_t>() <= 0xFFFFFFFFll;
    if (!fits) return R(boost::system::in_place_error, "OverflowError: out of range integral type conversion attempted");
    out.estimated_tokens = static_cast<std::uint32_t>(tokens->get<std::uint64_t>());
  }
  return out;
}

}  // namespace

Task<Result<std::string>> resolve_guest_text(const GuestTarget& target, const char* component,
                                             const AgentContext& context, const TokenBudget& budget) {
  // Both labels live in this coroutine's frame because the callee holds bare pointers to them
  // across its await. A component "task" gives "task resolve" and "task resolve result".
  const std::string call_label = fmt::format("{} resolve", component);
  const std::string result_label = fmt::format("{} resolve result", component);
  auto call = call_component<std::string>(target, "resolve", {call_label.c_str(), result_label.c_str()},
                                          context_and_remaining(context, budget), text_from_py, text_from_json);
  co_return co_await std::move(call);
}

Task<Result<strategy::RenderedInstructions>> PyInstructionStrategy::resolve(const AgentContext& context,
                                                                       TokenBudget& budget) {
  // The Python method is "render", not "resolve". The budget is only read for the "remaining"
  // argument; the estimate is handed back in the result.
  auto call = call_component<strategy::RenderedInstructions>(target_, "render",
                                                          {"instruction render", "instruction render result"},
                                                          context_and_remaining(context, budget),
                                                          instructions_from_py, instructions_from_json);
  co_return co_await std::move(call);
}

Task<Result<std::string>> GuestRepairModel::repair(std::string original, std::string hint) const {
  // The references are to this coroutine's own string parameters, which live as long as its frame.
  auto make_args = [&original, &hint] { return std::vector<Ref>{to_py_str(original), to_py_str(hint)}; };
  auto call = call_component<std::string>(target_, "repair", {"py repair", "py repair result"}, make_args,
                                          text_from_py, text_from_json);
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
