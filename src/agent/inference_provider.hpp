#pragma once
// Choosing an agent's inference client by provider name.
#include <memory>
#include <string_view>

#include "agent/interfaces.hpp"
#include "core/error.hpp"

namespace kelvo::agent {

// By exact, case-sensitive name:
//   "mock"                            a MockInferenceClient with the smoke-test text;
//   "anthropic", "openai", "gemini"   the Inference error "inference provider {p} is not wired
//                                     into py-bindings yet; enable the provider-{p} feature
//                                     on kelvo-agents-agent and extend
//                                     inference::build_inference_client. Use "mock" for
//                                     smoke tests.";
//   anything else                     the Inference error "unknown inference provider {p};
//                                     expected one of mock|anthropic|openai|gemini".
Result<std::shared_ptr<InferenceClient>> build_inference_client(std::string_view provider);

}  // namespace kelvo::agent
