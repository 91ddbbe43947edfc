#pragma once
// AssemblyAI's replies as the speech records: a finished job as a Transcript, a streaming
// message as the stream events it gives. Pure functions of the parsed records.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "stt_core/stream_event.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_core/transcript.hpp"
#include "stt_runtime_assemblyai/records.hpp"

namespace kelvo::stt_runtime_assemblyai {

stt_core::Transcript transcript_from(TranscriptResult result);
// One streaming message as the events it gives, and whether it ends the stream.
std::pair<std::vector<stt_core::StreamEvent>, bool> events_from(StreamingMessage message);

// The one code the service's reference gives for a refused key, as an Error message's
// error_code and as a close code.
inline constexpr std::uint16_t kNotAuthorized = 4001;
// The failure an Error message reports: Auth for kNotAuthorized, else Backend with its code
// (0 when it has none that fits 1 to 65535) and its text.
std::optional<stt_core::SttError> failure_of(const StreamingMessage& message);
// A close with any code but 1000: Auth for kNotAuthorized, else Backend with the code and the
// reason.
stt_core::SttError close_failure(std::uint16_t code, std::string_view reason);

}  // namespace kelvo::stt_runtime_assemblyai
