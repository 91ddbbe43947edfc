#pragma once
// Output parsers: what turns a model's raw reply into a value, and the instruction text that
// tells the model which shape to produce.
//
// A parser is immutable after construction and shared behind std::shared_ptr, so one instance
// serves any number of concurrent parse calls from any thread. parse() takes the text by
// value because the returned Task is lazy. Reading parsers report their failures with the
// Tool kind ("tool invocation failed: {detail}"); wrappers pass inner failures on unchanged.
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/task.hpp"

namespace kelvo::parser {

template <class T>
class Parser {
 public:
  using Output = T;
  virtual ~Parser() = default;
  virtual Task<Result<T>> parse(std::string text) const = 0;
  virtual std::string format_instructions() const = 0;
};

// The unified form every parser can be lifted into; what the repair wrappers take.
using ValueParser = Parser<json::Value>;
using ValueParserPtr = std::shared_ptr<const ValueParser>;

// Lifts a parser of another output type into a ValueParser: parse() converts each result
// with `to_value`, failures and instructions pass through unchanged.
template <class T, class ToValue>
class ValueAdapter final : public ValueParser {
 public:
  ValueAdapter(std::shared_ptr<const Parser<T>> inner, ToValue to_value)
      : inner_(std::move(inner)), to_value_(std::move(to_value)) {}

  Task<Result<json::Value>> parse(std::string text) const override {
    auto pending = inner_->parse(std::move(text));
    Result<T> r = co_await std::move(pending);
    if (!r) co_return r.error();
    co_return to_value_(std::move(*r));
  }
  std::string format_instructions() const override { return inner_->format_instructions(); }

 private:
  std::shared_ptr<const Parser<T>> inner_;
  ToValue to_value_;
};

// A list of texts as a JSON array of strings; a text as a JSON string.
ValueParserPtr lift_list(std::shared_ptr<const Parser<std::vector<std::string>>> inner);
ValueParserPtr lift_text(std::shared_ptr<const Parser<std::string>> inner);

}  // namespace kelvo::parser
