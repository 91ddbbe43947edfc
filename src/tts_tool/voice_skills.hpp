#pragma once
// Skills that bring the speaking tool into a turn together with the instruction fragment that
// tells the agent when and how to use it.
#include <utility>
#include <vector>

#include "skill/skill.hpp"
#include "stt_core/stt_runtime.hpp"
#include "tool/tool.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_tool {

// "voice_speak": the speaking tool over `tts`, writing into the temporary folder.
std::pair<skill::Skill, tool::ToolPtr> voice_speak_skill(tts_core::TextToSpeechPtr tts);

// "voice_response": the speaking tool over `tts` (temporary folder) and the transcription
// tool over `stt`, speaking tool first.
std::pair<skill::Skill, std::vector<tool::ToolPtr>> voice_response_skill(stt_core::SttRuntimePtr stt,
                                                                         tts_core::TextToSpeechPtr tts);

// The skill records alone.
skill::Skill voice_speak_skill_record();
skill::Skill voice_response_skill_record();

}  // namespace kelvo::tts_tool
