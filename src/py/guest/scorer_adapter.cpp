#include "py/guest/scorer_adapter.hpp"

#include <optional>
#include <memory>

#include <fmt/format.h>

#include "py/eval_classes.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/conv_helpers.hpp"

namespace kelvo::py::guest {

namespace {

// Reading a record failure the way a Python caller would see it.
std::string deserialize_failure(const record::Error& error) {
  return "ValueError: ScorerOutcome deserialize: " + error.to_string();
}

}  // namespace

eval::ScorerOutcome GuestScorer::failed(const char* stage, const std::string& text) const {
  return eval::ScorerOutcome{false, 0.0f, fmt::format("guest scorer {} {}: {}", key_, stage, text)};
}

Task<eval::ScorerOutcome> GuestScorer::score(const json::Value& expected, const json::Value& actual) {
  auto make_args = [&expected, &actual] { return std::vector<Ref>{json_to_py(expected), json_to_py(actual)}; };
  // A returned value and what a returned coroutine gave are read alike: an outcome instance
  // is copied, anything else read as an outcome record. The reader may outlive this frame.
  auto out = std::make_shared<std::optional<eval::ScorerOutcome>>();
  auto self = std::make_shared<const GuestScorer>(key_, target_);
  ReadResult read = [out, self](PyObject* value) -> GuestResult {
    if (is_instance<eval::ScorerOutcome>(value)) {
      out->emplace(unchecked_value<eval::ScorerOutcome>(value));
    } else {
      GuestResult converted = read_json(value);
      if (!converted) return converted;
      auto outcome = eval::read_outcome(*converted);
      out->emplace(outcome ? *outcome : self->failed("result", deserialize_failure(outcome.error())));
    }
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  auto calling =
      invoke_guest_reading(target_, "score", std::move(make_args), Resolve::MethodOrFactoryOrTarget, std::move(read));
  GuestResult r = co_await std::move(calling);
  if (r) co_return std::move(**out);
  const GuestError& e = r.error();
  switch (e.step) {
    case GuestStep::Call: co_return failed("call", e.text);
    case GuestStep::Inspect: co_return failed("coroutine check", e.text);
    case GuestStep::Await: co_return failed("await", e.text);
    case GuestStep::Result: break;
  }
  co_return failed("result", e.text);
}

}  // namespace kelvo::py::guest
