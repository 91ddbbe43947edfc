#pragma once
// The two interfaces every speech-to-text backend implements: the runtime (one per configured
// backend, shared, usable from many tasks at once) and the live streaming session (one per
// recognition session, owned by one user at a time).
//
// A Task returned by a member function refers to its object: the caller keeps the runtime (a
// shared handle) or the session alive until the task has finished.
#include <memory>

#include "runtime/task.hpp"
#include "stt_core/audio_input.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_core/event_stream.hpp"
#include "stt_core/options.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_core/transcript.hpp"

namespace kelvo::stt_core {

class StreamingSession {
 public:
  virtual ~StreamingSession();
  // The static record of the session's backend.
  virtual const Capabilities& capabilities() const = 0;
  // `chunk` holds audio in the session's format.
  virtual Task<SttResult<void>> push_audio(Bytes chunk) = 0;
  // No more audio follows: the service may deliver its last results.
  virtual Task<SttResult<void>> finish() = 0;
  // Tears the session down; the event stream then ends once the queued events are read.
  virtual Task<SttResult<void>> close() = 0;
  // The session's events. A session may hand its queue out once (later calls then give a
  // stream that has already ended) or give a fresh view of the same queue on every call.
  virtual EventStreamPtr events() = 0;
};
using StreamingSessionPtr = std::unique_ptr<StreamingSession>;

class SttRuntime {
 public:
  virtual ~SttRuntime();
  virtual const Capabilities& capabilities() const = 0;
  virtual SttBackendKind backend_kind() const = 0;
  virtual TransportKind transport_kind() const = 0;
  virtual Task<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const = 0;
  // A backend without live recognition fails with Unsupported("streaming_push").
  virtual Task<SttResult<StreamingSessionPtr>> open_stream(StreamOptions options) const = 0;
};
using SttRuntimePtr = std::shared_ptr<const SttRuntime>;

}  // namespace kelvo::stt_core
