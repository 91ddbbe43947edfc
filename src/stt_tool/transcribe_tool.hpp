#pragma once
// The tool "transcribe_audio" (id "stt.transcribe"), with which a model turns an audio file
// into text through one speech-to-text runtime, and the voice-input skill that points the
// model at it.
//
// Arguments are an object (keys by exact name, others ignored) or an array of one to four
// values in the order audio_path, language, diarize, initial_prompt. A failure to read them is
// the tool error "transcribe_audio: bad args: {reader's message}"; a failed transcription
// "transcribe_audio: {speech error}". The result is the transcript's JSON object (seven keys).
#include <memory>
#include <utility>

#include "skill/skill.hpp"
#include "stt_core/stt_runtime.hpp"
#include "tool/tool.hpp"

namespace kelvo::stt_tool {

class TranscribeTool final : public tool::Tool {
 public:
  explicit TranscribeTool(stt_core::SttRuntimePtr runtime);
  const tool::ToolDescriptor& descriptor() const override { return descriptor_; }
  Task<Result<json::Value>> invoke(json::Value args, tool::ToolContext ctx) override;
  // The tool's work without a tool context.
  Task<Result<json::Value>> call(json::Value args) const;

 private:
  tool::ToolDescriptor descriptor_;
  stt_core::SttRuntimePtr runtime_;
};

// The fixed descriptor of the tool.
tool::ToolDescriptor transcribe_descriptor();

// The skill "voice_input" and a new transcription tool over `runtime`.
std::pair<skill::Skill, tool::ToolPtr> voice_input_skill(stt_core::SttRuntimePtr runtime);

}  // namespace kelvo::stt_tool
