#pragma once
// The one-shot HTTP exchange of the remote text-to-speech runtimes: one request, the whole
// body of a 2xx reply (up to kMaxBodyBytes; a larger one fails the read), or the status mapped
// onto an SttError (401 and 403 Auth, 429 RateLimited, anything else Backend with the start of
// the body read as text, see error_text).
#include <string>

#include "runtime/task.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_remote_core/http_client.hpp"

namespace kelvo::tts_core {

struct CallSteps {
  // Prefix of the Transport error when the request cannot be sent ("openai POST").
  const char* send;
  // Prefix of the Transport error when a 2xx body cannot be read ("openai read body").
  const char* body;
  // Whether a 429 waits the Retry-After seconds the service gave (else always 1000 ms).
  bool read_retry_after;
};

// A fresh request from its own copies; suitable as one attempt of retry_with_backoff.
Task<stt_core::SttResult<std::string>> post_for_body(stt_remote_core::HttpClient client,
                                                     stt_remote_core::HttpRequest request, CallSteps steps);

// The error of an unsuccessful reply whose Retry-After is not read: the start of its body as
// text (error_text), 429 meaning 1000 ms.
Task<stt_core::SttError> status_failure(stt_remote_core::HttpResponse& response);

}  // namespace kelvo::tts_core
