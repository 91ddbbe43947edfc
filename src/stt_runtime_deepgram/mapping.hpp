#pragma once
// Deepgram's replies as the speech records: a batch reply as a Transcript, a live message as
// the stream events it gives. Pure functions of the parsed records.
#include <optional>
#include <string>
#include <vector>

#include "stt_core/stream_event.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_core/transcript.hpp"
#include "stt_runtime_deepgram/records.hpp"

namespace kelvo::stt_runtime_deepgram {

// A batch reply as a Transcript; `model` is the model that was sent.
stt_core::Transcript transcript_from(ListenResponse reply, std::string model);
// One live message as the events it gives.
std::vector<stt_core::StreamEvent> events_from(LiveMessage message);
// The failure a live message reports: an Error message is Backend with status 0 (it carries
// no number) and its description (else its variant).
std::optional<stt_core::SttError> failure_of(const LiveMessage& message);

}  // namespace kelvo::stt_runtime_deepgram
