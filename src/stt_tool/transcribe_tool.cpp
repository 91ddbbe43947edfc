/*
 * Offers a speech-to-text runtime to a model as a tool. JSON arguments are read into Args, become
 * TranscribeOptions and a file input, and the runtime's transcript goes back as JSON; a failure in
 * reading or transcribing comes back as an AgentError. The field table and the schema text
 * describe the same four arguments and must change together. voice_input_skill() pairs a new tool
 * with a skill that refers to it by id and by name.
 */
#include "stt_tool/transcribe_tool.hpp"

#include "core/record.hpp"

namespace kelvo::stt_tool {

namespace {

struct Args {
  std::filesystem::path audio_path;
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::string> initial_prompt;
};

const record::Fields<Args>& args_fields() {
  // The order of the fields is part of the interface, because arguments given as an array are
  // matched by position: ["/a.wav", "en"] sets audio_path and language and leaves diarize false.
  static const auto fields = record::Fields<Args>("struct Args")
                                 .required("audio_path", &Args::audio_path)
                                 .optional("language", &Args::language)
                                 .defaulted("diarize", &Args::diarize)
                                 .optional("initial_prompt", &Args::initial_prompt);
  return fields;
}

// Only for JSON text written in this source: value() takes a successful parse for granted.
json::Value parse(const char* text) { return json::parse(text).value(); }

}  // namespace

tool::ToolDescriptor transcribe_descriptor() {
  tool::ToolDescriptor d;
  // The skill's tool_overlay refers to this id, while its instruction text and the error messages
  // use the name below. Changing either means changing those places too.
  d.id = "stt.transcribe";
  d.name = "transcribe_audio";
  d.description = "Transcribe an audio file to text. Returns {text, language, segments}.";
  d.schema = parse(R"({
    "type": "object",
    "properties": {
      "audio_path": {"type": "string", "description": "Absolute path to a WAV/MP3/FLAC/Ogg/MP4/WebM audio file."},
      "language": {"type": ["string", "null"], "description": "Optional BCP-47 hint (e.g. 'en'). Leave null for auto-detect."},
      "diarize": {"type": "boolean", "description": "Request speaker diarization (only when the backend supports it).", "default": false},
      "initial_prompt": {"type": ["string", "null"], "description": "Optional context hint to bias decoding."}
    },
    "required": ["audio_path"]
  })");
  return d;
}

TranscribeTool::TranscribeTool(stt_core::SttRuntimePtr runtime) : descriptor_(transcribe_descriptor()), runtime_(std::move(runtime)) {}

// Hands back the task of call() directly, without a coroutine of its own; the tool context is not
// used.
Task<Result<json::Value>> TranscribeTool::invoke(json::Value args, tool::ToolContext) { return call(std::move(args)); }

Task<Result<json::Value>> TranscribeTool::call(json::Value args) const {
  auto read = args_fields().read(record::Node(args));
  if (!read) co_return AgentError::tool("transcribe_audio: bad args: " + read.error().to_string());
  stt_core::TranscribeOptions options;
  options.language = std::move(read->language);
  options.diarize = read->diarize;
  options.initial_prompt = std::move(read->initial_prompt);
  // The copy lives in the coroutine frame, so nothing from here on reads the tool's members while
  // the transcription is awaited.
  auto runtime = runtime_;
  stt_core::AudioInput input = stt_core::audio_file(std::move(read->audio_path));
  auto transcript = co_await runtime->transcribe(std::move(input), std::move(options));
  if (!transcript) co_return AgentError::tool("transcribe_audio: " + transcript.error().display());
  co_return stt_core::to_json(*transcript);
}

std::pair<skill::Skill, tool::ToolPtr> voice_input_skill(stt_core::SttRuntimePtr runtime) {
  skill::Skill s;
  s.id = SkillId("voice_input");
  s.name = "Voice input";
  s.instruction_fragment =
      "The user may attach audio (voice messages, meeting recordings, dictation). When the user references an audio "
      "file or includes one in their turn, call the `transcribe_audio` tool with its path before answering. Treat the "
      "resulting transcript as if the user had typed it. Preserve speaker labels when present.";
  // Must equal the id set in transcribe_descriptor().
  s.tool_overlay = {"stt.transcribe"};
  s.keywords = {"transcribe", "audio", "recording", "voice memo", "meeting"};
  s.priority = 6;
  return {std::move(s), std::make_shared<TranscribeTool>(std::move(runtime))};
}

}  // namespace kelvo::stt_tool
