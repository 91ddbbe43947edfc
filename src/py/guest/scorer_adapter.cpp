#include "py/guest/scorer_adapter.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "py/eval_classes.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/settle.hpp"

namespace kelvo::py::guest {

namespace {

// What the synchronous part of a scoring left: a final outcome, or a coroutine to await.
using Started = std::variant<eval::ScorerOutcome, GuestRef>;

// Reading a record failure the way a Python caller would see it.
std::string deserialize_failure(const record::Error& error) {
  return "ValueError: ScorerOutcome deserialize: " + error.to_string();
}

}  // namespace

eval::ScorerOutcome GuestScorer::failed(const char* stage, const std::string& text) const {
  return eval::ScorerOutcome{false, 0.0f, fmt::format("guest scorer {} {}: {}", key_, stage, text)};
}

Task<eval::ScorerOutcome> GuestScorer::score(const json::Value& expected, const json::Value& actual) {
  std::optional<Started> started;
  {
    WithGil gil;
    Ref returned;
    try {
      Ref e = json_to_py(expected);
      Ref a = json_to_py(actual);
      returned = call_guest(target_.get(), "score", {e, a});
    } catch (const PyErrorSet&) {
      started = failed("call", take_pending_description());
    }
    if (!started) {
      try {
        if (is_instance<eval::ScorerOutcome>(returned.get())) {
          started = unchecked_value<eval::ScorerOutcome>(returned.get());
        } else if (is_coroutine(returned.get())) {
          started = GuestRef(settle_coroutine(returned.get(), SettleMode::KeepValue,
                                              type_object<eval::ScorerOutcome>()));
        }
      } catch (const PyErrorSet&) {
        started = failed("coroutine check", take_pending_description());
      }
    }
    if (!started) {
      try {
        json::Value value = py_to_json(returned.get());
        auto outcome = eval::read_outcome(value);
        started = outcome ? *outcome : failed("result", deserialize_failure(outcome.error()));
      } catch (const PyErrorSet&) {
        started = failed("result", take_pending_description());
      }
    }
  }
  if (auto* done = std::get_if<eval::ScorerOutcome>(&*started)) co_return std::move(*done);

  GuestResult settled = co_await call_guest_method(std::move(std::get<GuestRef>(*started)));
  if (!settled) co_return failed("coroutine check", settled.error().text);
  const json::Value& v = *settled;
  std::string tag, text;
  try {
    tag = v.at(0).get<std::string>();
    if (tag == "outcome") {
      co_return eval::ScorerOutcome{v.at(1).get<bool>(), static_cast<float>(v.at(2).get<double>()),
                                    v.at(3).get<std::string>()};
    }
    text = v.at(1).get<std::string>();
  } catch (const std::exception& e) {
    co_return failed("result", std::string("RuntimeError: ") + e.what());
  }
  if (tag == "raised") co_return failed("await", text);
  if (tag == "unconvertible") co_return failed("result", text);
  // The same reading as for a value returned directly.
  auto value = json::parse(text);
  if (!value) co_return failed("result", "RuntimeError: " + value.error().to_string());
  auto outcome = eval::read_outcome(*value);
  if (!outcome) co_return failed("result", deserialize_failure(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace kelvo::py::guest
