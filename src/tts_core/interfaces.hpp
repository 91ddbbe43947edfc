#pragma once
// The interfaces every text-to-speech backend implements: the backend itself (shared, usable
// from many tasks and threads at once), the synthesis stream and the realtime session (each
// owned by one holder), and the phonemizer. Failures are SttError values.
//
// A Task returned by a member function refers to its object: the caller keeps the backend
// (a shared handle) or the stream or session alive until the task has finished. Tasks a
// backend spawns (a stream's body reader, a session's reader and writer) own what they use.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "stt_core/bytes.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_core/stt_error.hpp"
#include "tts_core/audio.hpp"
#include "tts_core/backend_kind.hpp"
#include "tts_core/capabilities.hpp"
#include "tts_core/item_stream.hpp"
#include "tts_core/realtime.hpp"
#include "tts_core/request.hpp"

namespace kelvo::tts_core {

using stt_core::SttError;
using stt_core::SttResult;
using stt_core::TransportKind;

using ChunkItem = SttResult<AudioChunk>;
using ChunkStream = ItemStream<ChunkItem>;
using ChunkStreamPtr = ItemStreamPtr<ChunkItem>;
using RealtimeItem = SttResult<RealtimeEvent>;
using RealtimeStream = ItemStream<RealtimeItem>;
using RealtimeStreamPtr = ItemStreamPtr<RealtimeItem>;

class SynthesisStream {
 public:
  virtual ~SynthesisStream();
  // The backend's own table.
  virtual const Capabilities& capabilities() const = 0;
  // The format of the audio in the chunks (no caller needs it; it is informative only).
  virtual const AudioFormat& format() const = 0;
  // The chunks, the last one final; the stream ends when the producer has no more or after
  // close. Remote streams hand their queue out once (later calls give an ended stream).
  virtual ChunkStreamPtr events() = 0;
  virtual Task<SttResult<void>> close() = 0;
};
using SynthesisStreamPtr = std::unique_ptr<SynthesisStream>;

class RealtimeSession {
 public:
  virtual ~RealtimeSession();
  virtual const Capabilities& capabilities() const = 0;
  virtual Task<SttResult<void>> push_text(std::string text) = 0;
  // Audio in the backend's input format.
  virtual Task<SttResult<void>> push_audio(Bytes audio) = 0;
  // The end of the user's input.
  virtual Task<SttResult<void>> commit_input() = 0;
  // Asks the assistant to stop speaking.
  virtual Task<SttResult<void>> interrupt() = 0;
  virtual Task<SttResult<void>> close() = 0;
  // Ends when the session ends. Pushes and the event stream work independently.
  virtual RealtimeStreamPtr events() = 0;
};
using RealtimeSessionPtr = std::unique_ptr<RealtimeSession>;

class TextToSpeech {
 public:
  virtual ~TextToSpeech();
  virtual const Capabilities& capabilities() const = 0;
  virtual TtsBackendKind backend_kind() const = 0;
  virtual TransportKind transport_kind() const = 0;
  virtual Task<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const = 0;
  virtual Task<SttResult<SynthesisStreamPtr>> synthesize_stream(SynthesisRequest request) const = 0;
  virtual Task<SttResult<RealtimeSessionPtr>> open_realtime(RealtimeOptions options) const = 0;
};
using TextToSpeechPtr = std::shared_ptr<const TextToSpeech>;

struct PhonemizedText {
  std::string ipa;
  std::vector<std::string> tokens;
  friend bool operator==(const PhonemizedText&, const PhonemizedText&) = default;
};

class Phonemizer {
 public:
  virtual ~Phonemizer();
  // `language` is a tag such as "en-us".
  virtual Task<SttResult<PhonemizedText>> phonemize(std::string text, std::string language) const = 0;
};
using PhonemizerPtr = std::shared_ptr<const Phonemizer>;

}  // namespace kelvo::tts_core
