/*
 * Answers every request with the same stored text, ignoring its content, and reports estimated
 * output tokens without calling a model.
 */
#include "agent/mock_inference.hpp"

#include "core/text.hpp"

namespace kelvo::agent {

Task<Result<InferenceResponse>> MockInferenceClient::complete(InferenceRequest /*request*/) {
  InferenceResponse response;
  response.text = text_;
  response.usage.output_tokens = text::estimate_tokens(text_);
  response.finish_reason = FinishReason::Stop;
  co_return response;
}

}  // namespace kelvo::agent
