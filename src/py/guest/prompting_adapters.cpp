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

struct Labels {
  const char* call;    // the call raised
  const char* result;  // the result has the wrong shape
};

template <class T>
using Read = boost::system::result<T, std::string>;

// The name Python gives the type of the object a JSON value came from.
std::string_view py_type_of(const json::Value& v) {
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

std::string cannot_convert(const json::Value& v, std::string_view target) {
  return fmt::format("TypeError: '{}' object cannot be converted to '{}'", py_type_of(v), target);
}

// One call of a Python-backed component over the shared guest path. A plain result is read
// from the Python object itself (`from_py`, under the GIL, throwing PyErrorSet on a wrong
// shape); a coroutine is awaited through the guest path and its result read from its JSON
// form (`from_json`).
template <class T, class MakeArgs, class FromPy, class FromJson>
Task<Result<T>> call_component(GuestTarget target, const char* method, Labels labels, MakeArgs make_args,
                               FromPy from_py_fn, FromJson from_json_fn) {
  std::optional<Result<T>> done;
  GuestRef coroutine;
  {
    WithGil gil;
    Ref returned;
    try {
      std::vector<Ref> args = make_args();
      returned = call_guest(target.get(), method, args);
    } catch (const PyErrorSet&) {
      done.emplace(AgentError::internal(fmt::format("{}: {}", labels.call, take_pending_description())));
    }
    if (!done) {
      try {
        if (is_coroutine(returned.get())) {
          coroutine = GuestRef(std::move(returned));
        } else {
          try {
            done.emplace(from_py_fn(returned.get()));
          } catch (const PyErrorSet&) {
            done.emplace(AgentError::internal(fmt::format("{}: {}", labels.result, take_pending_description())));
          }
        }
      } catch (const PyErrorSet&) {
        done.emplace(AgentError::internal("inspect coroutine: " + take_pending_description()));
      }
    }
  }
  if (done) co_return std::move(*done);
  auto awaiting = call_guest_method(std::move(coroutine));
  GuestResult r = co_await std::move(awaiting);
  if (!r) {
    // The guest path reports an exception raised by the coroutine as a RuntimeError around
    // the exception's own text form.
    constexpr std::string_view kRaised = "RuntimeError: ";
    const std::string text = r.error().protocol_text();
    if (std::string_view(text).starts_with(kRaised)) {
      co_return r.error().to_error(ErrorKind::Internal, "await: " + text.substr(kRaised.size()));
    }
    co_return r.error().to_error(ErrorKind::Internal, fmt::format("{}: {}", labels.result, text));
  }
  Read<T> read = from_json_fn(*r);
  if (!read) co_return AgentError::internal(fmt::format("{}: {}", labels.result, read.error()));
  co_return std::move(*read);
}

auto context_and_remaining(const AgentContext& context, const TokenBudget& budget) {
  return [&context, &budget] {
    Ref remaining = check(PyDict_New());
    Ref n = to_py(budget.remaining);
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
  if (prompt == nullptr) raise(PyExc_KeyError, "missing 'system_prompt'");
  strategy::RenderedInstructions out;
  out.system_prompt = from_py<std::string>(prompt);
  if (PyObject* tokens = PyDict_GetItemString(obj, "estimated_tokens")) out.estimated_tokens = from_py<std::uint32_t>(tokens);
  return out;
}

Read<strategy::RenderedInstructions> instructions_from_json(const json::Value& v) {
  using R = Read<strategy::RenderedInstructions>;
  if (!v.is_object()) return R(boost::system::in_place_error, cannot_convert(v, "PyDict"));
  auto prompt = v.find("system_prompt");
  if (prompt == v.end()) return R(boost::system::in_place_error, "KeyError: \"missing 'system_prompt'\"");
  if (!prompt->is_string()) return R(boost::system::in_place_error, cannot_convert(*prompt, "PyString"));
  strategy::RenderedInstructions out;
  out.system_prompt = prompt->get<std::string>();
  auto tokens = v.find("estimated_tokens");
  if (tokens != v.end()) {
    if (!tokens->is_number_integer()) return R(boost::system::in_place_error, cannot_convert(*tokens, "int"));
    bool fits = tokens->is_number_unsigned() ? tokens->get<std::uint64_t>() <= 0xFFFFFFFFull : tokens->get<std::int64_t>() >= 0 && tokens->get<std::int64_t>() <= 0xFFFFFFFFll;
    if (!fits) return R(boost::system::in_place_error, "OverflowError: out of range integral type conversion attempted");
    out.estimated_tokens = static_cast<std::uint32_t>(tokens->get<std::uint64_t>());
  }
  return out;
}

}  // namespace

Task<Result<std::string>> resolve_guest_text(const GuestTarget& target, const char* component,
                                             const AgentContext& context, const TokenBudget& budget) {
  const std::string call_label = fmt::format("{} resolve", component);
  const std::string result_label = fmt::format("{} resolve result", component);
  auto call = call_component<std::string>(target, "resolve", {call_label.c_str(), result_label.c_str()},
                                          context_and_remaining(context, budget), text_from_py, text_from_json);
  co_return co_await std::move(call);
}

Task<Result<strategy::RenderedInstructions>> PyInstructionStrategy::resolve(const AgentContext& context,
                                                                       TokenBudget& budget) {
  auto call = call_component<strategy::RenderedInstructions>(target_, "render",
                                                          {"instruction render", "instruction render result"},
                                                          context_and_remaining(context, budget),
                                                          instructions_from_py, instructions_from_json);
  co_return co_await std::move(call);
}

Task<Result<std::string>> GuestRepairModel::repair(std::string original, std::string hint) const {
  auto make_args = [&original, &hint] { return std::vector<Ref>{to_py_str(original), to_py_str(hint)}; };
  auto call = call_component<std::string>(target_, "repair", {"py repair", "py repair result"}, make_args,
                                          text_from_py, text_from_json);
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
