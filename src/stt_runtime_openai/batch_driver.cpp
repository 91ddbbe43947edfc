/*
 * Runs an OpenAI batch transcription around an attempt supplied by the caller. Endpoint, bearer
 * secret, audio and settings are packed once into a base request, and the retry routine starts
 * each attempt from a copy of it. The successful reply becomes the Transcript, under the model
 * name the attempt reports. The configuration is held by reference, so it must outlive the task.
 */
#include "stt_runtime_openai/batch_driver.hpp"

#include "stt_remote_core/url.hpp"

namespace kelvo::stt_runtime_openai {

using stt_core::SttError;
using stt_core::SttResult;

namespace {
// Keeps its own copy of the callable in this frame until the attempt ends. If the callable is a
// coroutine lambda, its captures live in that copy and would otherwise be at risk.
Task<SttResult<AttemptReply>> run_attempt(Attempt attempt, AttemptRequest request) {
  co_return co_await attempt(std::move(request));
}
}  // namespace

Task<SttResult<stt_core::Transcript>> transcribe_batch(const OpenAiSttConfig& config, stt_remote_core::HttpClient client,
                                                       stt_core::AudioInput input, stt_core::TranscribeOptions options,
                                                       Attempt attempt) {
  if (options.diarize) co_return SttError::unsupported("diarization");
  auto endpoint = stt_remote_core::join_url(config.base_url, "audio/transcriptions");
  if (!endpoint) co_return endpoint.error();
  std::shared_ptr<const stt_remote_core::SecretString> authorization;
  {
    auto key = config.api_key.resolve();
    if (!key) co_return key.error();
    std::string value = "Bearer ";
    value.append(key->expose());
    authorization = std::make_shared<const stt_remote_core::SecretString>(value);
    stt_remote_core::secure_zero(value.data(), value.size());
  }  // the resolved key is zeroed here
  AttemptRequest base{std::move(client), std::move(*endpoint), std::move(authorization), config.organization,
                      std::move(input),  std::move(options),   config.model,             config.language};
  // Passes base by copy, so an attempt that moves from its request leaves the next one intact.
  auto factory = [&base, &attempt] { return run_attempt(attempt, base); };
  SttResult<AttemptReply> reply = co_await stt_remote_core::retry_with_backoff(config.retry, factory);
  if (!reply) co_return reply.error();
  co_return transcript_from_reply(std::move(reply->reply), std::move(reply->model));
}

}  // namespace kelvo::stt_runtime_openai
