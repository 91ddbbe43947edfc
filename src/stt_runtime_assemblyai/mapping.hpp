#pragma once
// AssemblyAI's replies as the speech records: a finished job as a Transcript, a streaming
// message as the stream events it gives. Pure functions of the parsed records.
#include <utility>
#include <vector>

#include "stt_core/stream_event.hpp"
#include "stt_core/transcript.hpp"
#include "stt_runtime_assemblyai/records.hpp"

namespace kelvo::stt_runtime_assemblyai {

stt_core::Transcript transcript_from(TranscriptResult result);
// One streaming message as the events it gives, and whether it ends the stream.
std::pair<std::vector<stt_core::StreamEvent>, bool> events_from(StreamingMessage message);

}  // namespace kelvo::stt_runtime_assemblyai
