/*
 * Both parsers hand their text to one coroutine loop that alternates parsing and repairing, and
 * they differ only in the prompt builder they pass in. One builder uses the text that just failed
 * and ignores the error; the other uses the error and ignores the text. Each builder captures a
 * string by reference, which stays valid because the calling coroutine is suspended until the loop
 * ends.
 */
#include "parser/repair.hpp"

#include <fmt/format.h>

namespace kelvo::parser {
namespace {

// The loop both wrappers share; `make_hint(current text, error)` builds the repair prompt.
template <class MakeHint>
Task<Result<json::Value>> repair_loop(const ValueParser& inner, const RepairModel& repair, std::uint32_t limit,
                                      std::string text, MakeHint make_hint) {
  if (limit == 0) limit = 1;
  // With a limit of 2, the input, the first repair and the second repair are parsed; the third
  // parse returns whatever it gave, because repairs is then 2.
  for (std::uint32_t repairs = 0;; ++repairs) {
    // parse takes its string by value, so text is copied here and stays intact for the hint and
    // the repair call.
    auto parsing = inner.parse(text);
    Result<json::Value> parsed = co_await std::move(parsing);
    // The last repaired text is parsed too: a paid repair whose answer is never read would
    // turn a fixable reply into a failure.
    if (parsed || repairs == limit) co_return parsed;
    std::string hint = make_hint(text, parsed.error());
    auto repairing = repair.repair(text, std::move(hint));
    Result<std::string> repaired = co_await std::move(repairing);
    if (!repaired) co_return repaired.error();
    text = std::move(*repaired);
  }
}

}  // namespace

std::string OutputFixingParser::hint(std::string_view instructions, std::string_view failed) {
  return fmt::format(
      "Output below failed format instructions. Re-emit corrected output.\n\nFormat:\n{}\n\nFailed output:\n{}",
      instructions, failed);
}

std::string RetryWithErrorParser::hint(std::string_view original_prompt, const AgentError& error) {
  return fmt::format("Original prompt:\n{}\n\nError on previous output:\n{}\n\nReply again, conforming to the prompt.",
                     original_prompt, error.display());
}

Task<Result<json::Value>> OutputFixingParser::parse(std::string text) const {
  // Kept in this coroutine's frame so that the reference in make_hint outlives every round.
  std::string instructions = inner_->format_instructions();
  auto make_hint = [&instructions](const std::string& current, const AgentError&) {
    return hint(instructions, current);
  };
  auto loop = repair_loop(*inner_, *repair_, max_attempts_, std::move(text), make_hint);
  co_return co_await std::move(loop);
}

Task<Result<json::Value>> RetryWithErrorParser::parse(std::string text) const {
  const std::string& prompt = original_prompt_;
  auto make_hint = [&prompt](const std::string&, const AgentError& error) { return hint(prompt, error); };
  auto loop = repair_loop(*inner_, *repair_, max_retries_, std::move(text), make_hint);
  co_return co_await std::move(loop);
}

}  // namespace kelvo::parser
