#pragma once
// Repair loops: when a reply does not parse, a repair model is asked for a corrected text,
// which is parsed again.
//
// With a limit of N (0 counts as 1) the repair model is called at most N times, once after
// every failed parse, and the text of every repair call is parsed: a reply that never parses
// costs N repair calls and N + 1 parses, and the result is the last parse error unchanged.
// A failing repair model ends the loop at once with its own error. The wrappers hold no
// per-call state, so any number of callers may share one.
#include <cstdint>
#include <memory>
#include <string>

#include "parser/parser.hpp"

namespace kelvo::parser {

class RepairModel {
 public:
  virtual ~RepairModel() = default;
  // `original` is the text that failed to parse, `hint` the prompt the wrapper built.
  virtual Task<Result<std::string>> repair(std::string original, std::string hint) const = 0;
};

using RepairModelPtr = std::shared_ptr<const RepairModel>;

// Shows the repair model the inner parser's format instructions and the failed output.
class OutputFixingParser final : public ValueParser {
 public:
  OutputFixingParser(ValueParserPtr inner, RepairModelPtr repair, std::uint32_t max_attempts)
      : inner_(std::move(inner)), repair_(std::move(repair)), max_attempts_(max_attempts) {}
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override { return inner_->format_instructions(); }

  // "Output below failed format instructions. Re-emit corrected output.\n\nFormat:\n{}\n\n
  // Failed output:\n{}".
  static std::string hint(std::string_view instructions, std::string_view failed);

 private:
  ValueParserPtr inner_;
  RepairModelPtr repair_;
  std::uint32_t max_attempts_;
};

// Shows the repair model the original prompt and the display text of the parse error.
class RetryWithErrorParser final : public ValueParser {
 public:
  RetryWithErrorParser(ValueParserPtr inner, RepairModelPtr repair, std::string original_prompt,
                       std::uint32_t max_retries)
      : inner_(std::move(inner)),
        repair_(std::move(repair)),
        original_prompt_(std::move(original_prompt)),
        max_retries_(max_retries) {}
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override { return inner_->format_instructions(); }

  // "Original prompt:\n{}\n\nError on previous output:\n{}\n\nReply again, conforming to the
  // prompt."
  static std::string hint(std::string_view original_prompt, const AgentError& error);

 private:
  ValueParserPtr inner_;
  RepairModelPtr repair_;
  std::string original_prompt_;
  std::uint32_t max_retries_;
};

}  // namespace kelvo::parser
