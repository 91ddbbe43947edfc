#pragma once
// Python objects as voice components: conversation agents, diarizers, phonemizers and
// voice-activity detectors registered with the guest registry.
//
// Every Python step goes through the one guest-call path (conv_helpers.hpp): the method runs
// on the guest pool, a returned coroutine on the caller's event loop, and nothing runs on an
// event thread. The instance is the target itself when it has the method, else what calling a
// callable target with no arguments gives (anew for every call), else the target itself.
// Failures become speech errors of the internal kind whose text names the adapter and the
// step: "py {what}: {exception}", "py {what} await: {internal: await: ...}" and
// "py {what} result: {exception}".
#include <string>

#include "py/frame/ref.hpp"
#include "stt_core/audio_input.hpp"
#include "stt_core/diarizer.hpp"
#include "stt_voice/energy_vad.hpp"
#include "tts_core/interfaces.hpp"
#include "tts_voice/agent.hpp"

namespace kelvo::py::guest {

class GuestConversationAgent final : public tts_voice::ConversationAgent {
 public:
  explicit GuestConversationAgent(GuestRef target) : target_(std::move(target)) {}
  // respond(user_turn) on the instance; the reply must be a str.
  Task<stt_core::SttResult<std::string>> respond(std::string user_turn) const override;

 private:
  GuestRef target_;
};

// phonemize(text, language) on the instance. The result may be a PhonemizedText (of the
// voice_extras submodule), an (ipa, tokens) tuple, or a dict with "ipa" (a str) and "tokens"
// (a list of str); anything else is TypeError "phonemize() must return PhonemizedText, (ipa,
// tokens), or a dict".
class GuestPhonemizer final : public tts_core::Phonemizer {
 public:
  explicit GuestPhonemizer(GuestRef target) : target_(std::move(target)) {}
  Task<stt_core::SttResult<tts_core::PhonemizedText>> phonemize(std::string text, std::string language) const override;

 private:
  GuestRef target_;
};

// diarize(samples, sample_rate, channels) on the instance, with the samples as a list of floats.
// The result is iterated: each item a DiarizationSpan, or a (start_ms, end_ms, speaker_id[,
// confidence]) tuple; anything else is TypeError "diarize() must return an iterable of
// DiarizationSpan or (start_ms, end_ms, speaker_id[, confidence]) tuples". Spans come back in
// iteration order, unchanged.
class GuestDiarizer final : public stt_core::SpeakerDiarizer {
 public:
  explicit GuestDiarizer(GuestRef target) : target_(std::move(target)) {}
  Task<stt_core::SttResult<std::vector<stt_core::DiarizationSpan>>> diarize(
      const stt_core::PcmAudio& audio) const override;

 private:
  GuestRef target_;
};

// is_speech(frame, sample_rate) on the instance. The detector is a synchronous interface that
// Python calls with the interpreter lock held, so that call runs on the calling thread (waiting
// for the guest pool there would deadlock); from any other thread it runs on the guest pool
// while the caller waits, never on an event thread. Any exception, and any result that is not
// a bool, is false.
class GuestVad final : public stt_voice::Vad {
 public:
  explicit GuestVad(GuestRef target) : target_(std::move(target)) {}
  bool is_speech(std::span<const float> frame, std::uint32_t sample_rate) override;

 private:
  GuestRef target_;
};

}  // namespace kelvo::py::guest
