#pragma once
// The inference client of smoke tests: the same fixed answer to every request.
#include <string>
#include <string_view>

#include "agent/interfaces.hpp"

namespace kelvo::agent {

// What the mock answers when the agent bindings build it (38 characters).
inline constexpr std::string_view kMockResponseText = "[mock] PyAgent.run_turn smoke response";

// Answers every request, whatever it holds, with its text, no tool calls, finish reason
// "stop" and usage output = characters of the text rounded up to a multiple of four, divided
// by four (10 for the default text), everything else 0. Never fails and never waits.
// Immutable, so concurrent completions are safe.
class MockInferenceClient final : public InferenceClient {
 public:
  explicit MockInferenceClient(std::string text = std::string(kMockResponseText), bool streaming = false)
      : text_(std::move(text)), streaming_(streaming) {}

  bool supports_streaming() const override { return streaming_; }
  Task<Result<InferenceResponse>> complete(InferenceRequest request) override;

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool streaming_;
};

}  // namespace kelvo::agent
