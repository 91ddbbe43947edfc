#pragma once
// One step of a harness run: take the next burst of recognition items, fold them into the
// conversation (partials, committed turns with their speakers, speaker changes, utterance
// ends) and publish harness events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_core/diarizer.hpp"
#include "stt_core/event_stream.hpp"
#include "stt_harness/harness_error.hpp"
#include "stt_harness/records.hpp"
#include "stt_voice/voice_mode.hpp"

namespace kelvo::stt_harness {

// Where turns get their speakers: only speaker-turn events (Off), the backend's own segment
// speakers (Backend), or a diarizer run over the audio buffered since the previous final
// segment (LayeredMock).
struct DiarizationPolicy {
  enum class Kind : std::uint8_t { Off, Backend, LayeredMock };
  Kind kind = Kind::Backend;
  stt_core::SpeakerDiarizerPtr diarizer;  // LayeredMock only

  static DiarizationPolicy off() { return {Kind::Off, nullptr}; }
  static DiarizationPolicy backend() { return {Kind::Backend, nullptr}; }
  // With the harness's own mock diarizer (2.5 s spans, two speakers).
  static DiarizationPolicy layered_mock();
  static DiarizationPolicy layered(stt_core::SpeakerDiarizerPtr diarizer) { return {Kind::LayeredMock, std::move(diarizer)}; }

  // "off", "backend", "layered": the started event's name.
  std::string_view started_name() const noexcept;
};

struct PolicyError {
  std::string message;
  PolicyError() = default;
  PolicyError(std::string m, int) : message(std::move(m)) {}
};
// "off", "backend" or "layered_mock", exactly; anything else fails with "unknown diarization
// policy {quoted}; expected off|backend|layered_mock".
boost::system::result<DiarizationPolicy, PolicyError> parse_diarization_policy(std::string_view text);
[[noreturn]] void throw_exception_from_error(const PolicyError& e, const boost::source_location& loc);

// The samples of one pushed chunk, for the layered diarizer.
struct TapChunk {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

using ItemReceiver = runtime::mpsc::Receiver<stt_core::StreamItem>;
using TapReceiver = runtime::mpsc::Receiver<TapChunk>;
using EventSender = runtime::broadcast::Sender<SttHarnessEvent>;

struct DiarizationContext {
  DiarizationPolicy policy;
  std::vector<float> buffer;         // mono audio since the last final segment (layered only)
  std::optional<TapReceiver> tap;    // layered only
  std::uint32_t buffer_rate = 16000;
  stt_core::DiarizationSupport backend_support = stt_core::DiarizationSupport::None;
};

struct StepContext {
  SttConversation& conversation;
  ItemReceiver& items;
  DiarizationContext& diarization;
  EventSender& events;
};

struct SttStepOutcome {
  bool done = false;
  std::string label;
  static SttStepOutcome next(std::string label) { return {false, std::move(label)}; }
  static SttStepOutcome finished(std::string label) { return {true, std::move(label)}; }
  friend bool operator==(const SttStepOutcome&, const SttStepOutcome&) = default;
};

class SttLoopStrategy {
 public:
  virtual ~SttLoopStrategy() = default;
  // The task refers to the context; the run keeps it alive until the step has finished.
  virtual Task<HarnessResult<SttStepOutcome>> step(StepContext context) = 0;
};

// The loop strategy of every harness. Its only state is the voice mode: in live mode partials
// are published, in turn-based mode they are only remembered.
class VoiceLoopStrategy final : public SttLoopStrategy {
 public:
  explicit VoiceLoopStrategy(stt_voice::VoiceMode mode) : mode_(mode) {}
  // Waits for the first item (a closed, empty channel is Done "stream_closed"), takes every
  // item already waiting into the same batch (a batch holding an error is dropped whole and
  // the error returned), and handles the batch in order: Continue "partials" when nothing was
  // committed, else "committed:{n}".
  Task<HarnessResult<SttStepOutcome>> step(StepContext context) override;

 private:
  stt_voice::VoiceMode mode_;
};

// Appends a final turn made from the segment (its speaker, else the current speaker, else
// Unknown) and returns a copy; the pending turn is discarded.
SttTurn commit_turn(SttConversation& conversation, const stt_core::TranscriptSegment& segment);
// Appends the pending turn, if any, as a final turn with the current speaker.
std::optional<SttTurn> flush_pending_turn(SttConversation& conversation, std::uint32_t at_ms);
// Sets the segment's speaker from the span that overlaps it most (the first of equals), or
// from the first span when none overlaps; a segment without duration is measured against
// [0, max(buffered_ms, 1)]. With no spans the segment is left alone.
void assign_speaker_by_overlap(stt_core::TranscriptSegment& segment, const std::vector<stt_core::DiarizationSpan>& spans,
                               std::uint32_t buffered_ms);
// Moves every tap chunk already waiting into the buffer without waiting.
void drain_diarization_tap(DiarizationContext& context);

}  // namespace kelvo::stt_harness
