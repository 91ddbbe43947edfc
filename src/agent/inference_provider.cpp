/*
 * Maps a provider name to an inference client, or to an error that tells a recognised name without
 * a client from an unknown one. Names are compared exactly, so "Mock" lands in the unknown case.
 */
#include "agent/inference_provider.hpp"

#include <array>

#include <fmt/format.h>

#include "agent/mock_inference.hpp"

namespace kelvo::agent {

Result<std::shared_ptr<InferenceClient>> build_inference_client(std::string_view provider) {
  if (provider == "mock") {
    std::shared_ptr<InferenceClient> client = std::make_shared<MockInferenceClient>();
    return client;
  }
  // Recognised, but this build carries no client for them.
  constexpr std::array<std::string_view, 3> kUnwired = {"anthropic", "openai", "gemini"};
  for (std::string_view known : kUnwired) {
    if (provider == known) {
      // The positional {0} puts the single argument into the message twice.
      return AgentError::inference(fmt::format(
          "inference provider {0} is not wired into py-bindings yet; enable the provider-{0} feature on "
          "kelvo-agents-agent and extend inference::build_inference_client. Use \"mock\" for smoke tests.",
          provider));
    }
  }
  // The list of names in this text is written by hand and must follow changes to the checks above.
  return AgentError::inference(
      fmt::format("unknown inference provider {}; expected one of mock|anthropic|openai|gemini", provider));
}

}  // namespace kelvo::agent
