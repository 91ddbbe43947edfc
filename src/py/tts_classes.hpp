#pragma once
// Class traits of the `tts` submodule, and the shared state behind its stream and session
// objects, for the submodules that hand out or take text-to-speech objects.
#include <deque>
#include <memory>

#include "py/frame/class.hpp"
#include "runtime/mutex.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::py {

// A backend, shared with every awaitable, tool and conversation made from it.
struct TtsBackendHandle {
  tts_core::TextToSpeechPtr backend;
};
struct TtsCapabilitiesValue {
  tts_core::Capabilities caps;
};
struct VoiceRefValue {
  tts_core::VoiceRef voice;
};
struct SynthesisRequestValue {
  tts_core::SynthesisRequest request;
};
struct AudioOutputValue {
  tts_core::AudioOutput output;
};
struct AudioChunkValue {
  tts_core::AudioChunk chunk;
};
struct RealtimeEventValue {
  tts_core::RealtimeEvent event;
};

// The state shared by a stream or session object, its iterators and the awaitables in flight
// on it. Operations on the native handle take `ops` (fair: in the order they asked) and keep
// it until their native call completes; readers take `readers`, which orders the readers
// among themselves, and take `ops` only to reach the event stream, so a reader waiting for an
// event never holds up a push, commit, interrupt or close. The native handle and its event
// stream are released when the last holder goes; nothing here ever calls the native close on
// its own.
//
// A reader keeps `readers` until its item has reached Python. When its awaitable was
// cancelled after the item had been taken from the stream, the item goes back to `returned`
// (before the lock is released), and the next reader gets it first: a cancelled read never
// loses an event.
//
// `native` and `events` are touched only under `ops`; `ended` and `returned` only under
// `readers`.
template <class Native, class Item>
struct HandleCell {
  explicit HandleCell(std::unique_ptr<Native> n) : native(std::move(n)) {}
  runtime::AsyncMutex ops;
  runtime::AsyncMutex readers;
  // Null once closed.
  std::unique_ptr<Native> native;
  // Asked of the native handle once, by the first reader.
  std::shared_ptr<tts_core::ItemStream<Item>> events;
  // The event stream has ended; every later read ends too.
  bool ended = false;
  // Items taken for readers whose awaitables were cancelled, oldest first.
  std::deque<Item> returned;
};
using SynthesisStreamCell = HandleCell<tts_core::SynthesisStream, tts_core::ChunkItem>;
using RealtimeSessionCell = HandleCell<tts_core::RealtimeSession, tts_core::RealtimeItem>;

struct SynthesisStreamHandle {
  std::shared_ptr<SynthesisStreamCell> cell;
};
struct AudioChunkIterHandle {
  std::shared_ptr<SynthesisStreamCell> cell;
};
struct RealtimeSessionHandle {
  std::shared_ptr<RealtimeSessionCell> cell;
};
struct RealtimeEventIterHandle {
  std::shared_ptr<RealtimeSessionCell> cell;
};

// The shared shape of the submodule's classes: no constructor, no docstring, not frozen.
inline ClassSpec tts_class_spec(const char* name) {
  ClassSpec s;
  s.name = name;
  s.submodule = "tts";
  s.frozen = false;
  return s;
}

#define KELVO_TTS_CLASS(T) \
  template <>              \
  struct ClassTraits<T> {  \
    static ClassSpec spec(); \
  };
KELVO_TTS_CLASS(TtsBackendHandle)
KELVO_TTS_CLASS(TtsCapabilitiesValue)
KELVO_TTS_CLASS(VoiceRefValue)
KELVO_TTS_CLASS(SynthesisRequestValue)
KELVO_TTS_CLASS(AudioOutputValue)
KELVO_TTS_CLASS(AudioChunkValue)
KELVO_TTS_CLASS(RealtimeEventValue)
KELVO_TTS_CLASS(SynthesisStreamHandle)
KELVO_TTS_CLASS(AudioChunkIterHandle)
KELVO_TTS_CLASS(RealtimeSessionHandle)
KELVO_TTS_CLASS(RealtimeEventIterHandle)
#undef KELVO_TTS_CLASS

}  // namespace kelvo::py
