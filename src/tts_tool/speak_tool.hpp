#pragma once
// The speaking tool: an agent tool that has a text-to-speech backend say a text, writes the
// audio to a file and answers with a JSON description of it.
//
//   auto tool = std::make_shared<SpeakTool>(backend, system_temp_dir());
//   // arguments {"text": "hello", "voice": "alloy"} (or ["hello", "alloy"])
//   // result {"backend", "characters_processed", "duration_secs", "format", "model", "path", "voice"}
#include <filesystem>
#include <string>

#include "tool/tool.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_tool {

inline constexpr const char* kSpeakToolId = "tts.speak";
inline constexpr const char* kSpeakToolName = "speak_text";

// id "tts.speak", function name "speak_text", its description and argument schema.
tool::ToolDescriptor speak_tool_descriptor();

// The temporary folder: TMPDIR when it is set (even empty), else "/tmp"; read on every call.
std::filesystem::path system_temp_dir();

class SpeakTool final : public tool::Tool {
 public:
  // Does not check that the folder exists.
  SpeakTool(tts_core::TextToSpeechPtr tts, std::filesystem::path output_dir);

  const tool::ToolDescriptor& descriptor() const override { return descriptor_; }
  // Failures are Tool errors: "speak_text: bad args: {}", "speak_text: {}" (the backend's
  // error), "speak_text: wav encode: {}", "speak_text: write: {}".
  Task<Result<json::Value>> invoke(json::Value args, tool::ToolContext ctx) override;

  const std::filesystem::path& output_dir() const noexcept { return output_dir_; }

 private:
  tool::ToolDescriptor descriptor_;
  std::filesystem::path output_dir_;
  tts_core::TextToSpeechPtr tts_;
};

// How the tool's result names a backend: the variant name ("ElevenLabs", "OpenAi",
// "OpenAiRealtime", "GeminiLive", "MossTts", "Piper", "Kokoro", "XttsV2") or Custom with the
// name quoted, as in Custom("mock").
std::string backend_variant_name(const tts_core::TtsBackendKind& kind);
// How the tool's result names a format: "pcm_{rate}_{channels}", "ulaw_{rate}", or the bare
// name of the kind ("wav", "mp3", ...).
std::string audio_format_name(const stt_core::AudioFormat& format);

// The bytes the tool writes for an output: the WAV encoding of its samples when it has any,
// else its container bytes unchanged, else nothing.
stt_core::SttResult<std::string> speak_file_bytes(const tts_core::AudioOutput& output);

}  // namespace kelvo::tts_tool
