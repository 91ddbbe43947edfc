#pragma once
// One event of a live recognition session.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_core/transcript.hpp"

namespace kelvo::stt_core {

namespace stream_events {
// An interim hypothesis; may still change.
struct Partial {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::vector<TranscriptWord> words;
  friend bool operator==(const Partial&, const Partial&) = default;
};
// A settled piece of text.
struct Final {
  TranscriptSegment segment;
  friend bool operator==(const Final&, const Final&) = default;
};
// The active speaker changed at `at_ms`.
struct SpeakerTurn {
  SpeakerTag speaker;
  std::uint32_t at_ms = 0;
  friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};
// The service detected the end of an utterance.
struct UtteranceEnd {
  std::uint32_t at_ms = 0;
  friend bool operator==(const UtteranceEnd&, const UtteranceEnd&) = default;
};
// Anything else the service reported.
struct Metadata {
  json::Value value;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
}  // namespace stream_events

using StreamEvent = std::variant<stream_events::Partial, stream_events::Final, stream_events::SpeakerTurn,
                                 stream_events::UtteranceEnd, stream_events::Metadata>;

// "partial", "final", "speaker_turn", "utterance_end", "metadata".
std::string_view stream_event_kind(const StreamEvent& event) noexcept;

// {"kind": name, ...fields}. A metadata payload's own members are merged in after "kind" (so
// its own "kind" wins); a null payload gives the tag alone, and any other payload cannot be
// written: Serialization "cannot serialize tagged newtype variant StreamEvent::Metadata
// containing {a boolean|an integer|a float|a string|a sequence}".
SttResult<json::Value> to_json(const StreamEvent& event);

// What a live session's event stream yields: an event or an error.
using StreamItem = SttResult<StreamEvent>;

}  // namespace kelvo::stt_core
