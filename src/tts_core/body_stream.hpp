#pragma once
// Streamed synthesis over HTTP: the response body of one request, handed on as numbered audio
// chunks while it is still arriving.
//
// A spawned task reads the body piece by piece as the HTTP client delivers it; every piece
// with bytes becomes one chunk, in order, without being copied again, merged or split. One
// chunk is held back so that the last can be marked final when the body ends; an empty body
// gives one empty final chunk. A body error drops the held-back chunk and ends the stream with
// one Transport error item "{prefix}: {message}".
//
// The chunks go through a queue of 64. A reader that falls behind fills it; the task then
// stops reading the body, and the HTTP client holds the transfer back (libcurl's pause) once
// its own buffer is full, so memory stays bounded and the socket stops being read.
//
// The stream hands its queue out once: the first events() takes it, later calls (and calls
// after close) give a stream that has already ended. close() only gives the queue up: the
// task still reads the body to its end, discarding what it would have published.
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "stt_remote_core/http_client.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_core {

inline constexpr std::size_t kChunkQueueCapacity = 64;

// Spawns the body reader on the executor of the calling task and returns the stream, which
// reports `caps` and `format`.
Task<SynthesisStreamPtr> start_body_stream(stt_remote_core::HttpResponse response, std::string error_prefix,
                                           const Capabilities& caps, AudioFormat format);

// Sends `request` once and streams a 2xx body; a request that cannot be sent is Transport
// "{send_prefix}: {}", any other status the mapped error (429 always 1000 ms). Nothing is
// spawned on failure.
Task<stt_core::SttResult<SynthesisStreamPtr>> post_for_stream(stt_remote_core::HttpClient client,
                                                             stt_remote_core::HttpRequest request, std::string send_prefix,
                                                             std::string error_prefix, const Capabilities& caps,
                                                             AudioFormat format);

// The same over any source of body pieces: each call yields the next piece, nothing at the
// end, or the error that broke the body.
using PieceSource = std::function<Task<stt_remote_core::HttpResult<std::optional<std::string>>>()>;
Task<SynthesisStreamPtr> start_piece_stream(PieceSource next_piece, std::string error_prefix, const Capabilities& caps,
                                            AudioFormat format);

}  // namespace kelvo::tts_core
