#pragma once
// The live transcription session of the WebSocket-based runtimes: two tasks per session, a
// reader that owns the receiving half and publishes items, and a writer (started by the
// reader) that owns the sending half and sends queued audio and the end-of-audio message.
// They talk to the session through two bounded channels of 64.
//
// - push_audio: an empty buffer is dropped; otherwise it waits for room in the audio channel;
//   once the writer is gone it fails with Transport "{service}: stream closed".
// - finish: once only, queues the end marker (an empty buffer); the writer then sends the
//   end-of-audio text and closes its half. A push after finish succeeds and is never sent.
// - close: drops the audio channel; the writer sends what is queued, closes its half without
//   the end-of-audio text, and ends.
// - events: hands the receiver out once; later calls give a stream that has ended.
// - The reader parses each text frame (a failure is the item Transport "ws parse: {}" and
//   reading goes on), ignores binary frames, ends at a close frame or after a receive error
//   (the item Transport "ws recv: {}"), then waits for the writer before it ends. Items are
//   published one by one, each waiting for room: while 64 wait, the socket is not read. When
//   the caller has dropped the stream, the rest of a message's events are dropped.
// - Failures the service reports: a failure message becomes one error item after that
//   message's events; a close with a code other than 1000 becomes one error item too
//   (close_failure), unless a failure message came before it: a service that says why and
//   then closes has failed once. A close with 1000 or with no code is a normal end.
// - A service that says the stream is over (end_of_stream) without closing: the reader stops
//   reading, and the writer, once it is done, closes the connection with a closing handshake
//   instead of dropping it.
// Dropping the session detaches its tasks; the event stream ends after both have ended.
// In a child of fork() both tasks are the parent's: push_audio fails with Transport "{service}:
// the live session was made before this process was forked; make a new one here", the event
// stream gives what was queued before the fork and then that error once, and finish and close
// succeed at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/json.hpp"
#include "stt_core/stt_runtime.hpp"
#include "stt_remote_core/ws_connect.hpp"

namespace kelvo::stt_remote_core {

inline constexpr std::size_t kLiveChannelCapacity = 64;

// What one server text frame became: events to publish in order, a failure the service
// reported (published after them), and whether the service said that the stream is over.
struct LiveMessage {
  std::vector<stt_core::StreamEvent> events;
  bool end_of_stream = false;
  std::optional<stt_core::SttError> failure;
};

// The error of a close with `code` (neither 1000 nor none): Backend with the code and the
// reason (read as UTF-8, anything else replaced), or "the service closed the session" when
// the close gave no reason.
stt_core::SttError backend_close_failure(std::uint16_t code, std::string_view reason);

struct LiveSessionSpec {
  std::string service;                      // names the closed stream: "deepgram"
  const stt_core::Capabilities* capabilities = nullptr;
  std::string end_of_audio;                 // the text frame sent at finish
  // Reads one text frame; a failure's text goes into "ws parse: {}".
  std::function<json::Result<LiveMessage>(std::string_view text)> read;
  // The error of an abnormal close; backend_close_failure when not set.
  std::function<stt_core::SttError(std::uint16_t code, std::string_view reason)> close_failure;
};

// Starts the reader (and through it the writer) on `executor`.
stt_core::StreamingSessionPtr start_live_session(const boost::asio::any_io_executor& executor, WsConnectionPtr connection,
                                                 LiveSessionSpec spec);

}  // namespace kelvo::stt_remote_core
