#pragma once
// The records of the speech-to-text harness: committed turns, the conversation a run returns,
// and the events it publishes, with their JSON forms (sorted keys, 32-bit floats widened,
// non-finite floats null).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_core/transcript.hpp"

namespace kelvo::stt_harness {

enum class TurnRole : std::uint8_t { System, User, Assistant, Tool };
// "system", "user", "assistant", "tool".
std::string_view turn_role_name(TurnRole role) noexcept;

// A turn's speaker: a diarized tag, a conversation role, or nobody known. The harness itself
// gives only Diarized and Unknown.
struct TurnSpeaker {
  enum class Kind : std::uint8_t { Diarized, Role, Unknown };
  Kind kind = Kind::Unknown;
  stt_core::SpeakerTag tag;     // Diarized
  TurnRole role = TurnRole::User;  // Role

  static TurnSpeaker diarized(stt_core::SpeakerTag tag) { return TurnSpeaker{Kind::Diarized, std::move(tag), TurnRole::User}; }
  static TurnSpeaker of_role(TurnRole role) { return TurnSpeaker{Kind::Role, {}, role}; }
  static TurnSpeaker unknown() { return TurnSpeaker{}; }
  // "diarized", "role", "unknown".
  std::string_view kind_name() const noexcept;
  friend bool operator==(const TurnSpeaker&, const TurnSpeaker&) = default;
};

enum class TurnState : std::uint8_t { Partial, Final };

struct SttTurn {
  std::uint64_t index = 0;
  TurnSpeaker speaker;
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::vector<stt_core::TranscriptWord> words;
  std::optional<float> confidence;
  TurnState state = TurnState::Final;
  friend bool operator==(const SttTurn&, const SttTurn&) = default;
};

// The latest partial hypothesis of a run.
struct PendingTurn {
  std::string text;
  std::vector<stt_core::TranscriptWord> words;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  friend bool operator==(const PendingTurn&, const PendingTurn&) = default;
};

struct SttConversation {
  std::string id;
  std::optional<std::string> language;
  std::vector<SttTurn> turns;
  std::optional<stt_core::SttBackendKind> backend;
  std::optional<std::string> model_id;
  float total_audio_secs = 0.0f;
  std::map<std::uint8_t, std::string> speaker_labels;
  // Run state, kept by every copy but never written out.
  std::optional<PendingTurn> pending;
  std::optional<stt_core::SpeakerTag> current_speaker;

  // The ids of Diarized speakers, ascending, each once.
  std::vector<std::uint8_t> speaker_ids() const;
  // The stored label, else "speaker_{id}".
  std::string effective_label(std::uint8_t id) const;
  // Replaces any earlier label; the turns are not changed.
  void rename_speaker(std::uint8_t id, std::string label) { speaker_labels[id] = std::move(label); }

  struct TurnInput {
    std::string user;
    std::vector<std::pair<TurnRole, std::string>> history;
  };
  // The last turn's text as the user text and one (role, text) pair per earlier turn: a
  // Diarized speaker's role from `roles` (else `default_role`), a Role speaker's own role, and
  // `default_role` for Unknown. Nothing without turns.
  std::optional<TurnInput> to_turn_input(const std::map<std::uint8_t, TurnRole>& roles, TurnRole default_role) const;

  friend bool operator==(const SttConversation&, const SttConversation&) = default;
};

json::Value to_json(const TurnSpeaker& speaker);
json::Value to_json(const SttTurn& turn);
// Keys "id", "language", "turns", "backend", "model_id", "total_audio_secs",
// "speaker_labels" (ids as decimal keys).
json::Value to_json(const SttConversation& conversation);
json::Value speaker_labels_json(const std::map<std::uint8_t, std::string>& labels);

namespace harness_events {
struct Started {
  std::string backend;
  std::string diarization;
};
struct Partial {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
};
struct UtteranceCommitted {
  SttTurn turn;
};
struct SpeakerChanged {
  stt_core::SpeakerTag speaker;
  std::uint32_t at_ms = 0;
};
struct UtteranceEnd {
  std::uint32_t at_ms = 0;
};
struct Metadata {
  json::Value data;
};
struct DiarizationWarning {
  std::string detail;
};
struct Finished {
  std::string reason;
  std::uint64_t turn_count = 0;
  float total_audio_secs = 0.0f;
};
struct Error {
  std::string detail;
};
}  // namespace harness_events

using SttHarnessEvent =
    std::variant<harness_events::Started, harness_events::Partial, harness_events::UtteranceCommitted,
                 harness_events::SpeakerChanged, harness_events::UtteranceEnd, harness_events::Metadata,
                 harness_events::DiarizationWarning, harness_events::Finished, harness_events::Error>;

// "started", "partial", "utterance_committed", "speaker_changed", "utterance_end",
// "metadata", "diarization_warning", "finished", "error".
std::string_view harness_event_kind(const SttHarnessEvent& event) noexcept;
json::Value to_json(const SttHarnessEvent& event);

}  // namespace kelvo::stt_harness
