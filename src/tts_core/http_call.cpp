/*
 * Sends one request and gives either the whole body or an SttError, worded by the stage that
 * failed: sending, reading a 2xx body, or an unsuccessful status.
 */
#include "tts_core/http_call.hpp"

#include "stt_remote_core/http_status.hpp"

namespace kelvo::tts_core {

Task<stt_core::SttResult<std::string>> post_for_body(stt_remote_core::HttpClient client,
                                                     stt_remote_core::HttpRequest request, CallSteps steps) {
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return stt_core::SttError::transport(std::string(steps.send) + ": " + sent.error().message);
  stt_remote_core::HttpResponse response = std::move(*sent);
  if (response.is_success()) {
    auto reading = response.read_all();
    auto whole = co_await std::move(reading);
    if (!whole) co_return stt_core::SttError::transport(std::string(steps.body) + ": " + whole.error().message);
    co_return std::move(*whole);
  }
  // Stays empty unless the caller asked for the header and the reply has it.
  std::optional<std::uint64_t> retry_after;
  if (steps.read_retry_after) {
    if (auto h = response.header("retry-after")) retry_after = stt_remote_core::retry_after_secs(*h);
  }
  auto failing = stt_remote_core::status_failure(response, retry_after);
  co_return co_await std::move(failing);
}

Task<stt_core::SttError> status_failure(stt_remote_core::HttpResponse& response) {
  // Hands on the shared helper's task without awaiting it, so the caller must keep `response`
  // alive until that task has finished.
  return stt_remote_core::status_failure(response, std::nullopt);
}

}  // namespace kelvo::tts_core
