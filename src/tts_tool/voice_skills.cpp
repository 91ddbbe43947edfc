/*
 * Builds two skill records and pairs each with newly made tools, so a caller gets the agent's
 * instructions and the tools they mention in one value. The record functions take no arguments and
 * return fixed data; the pairing functions call them and move the speech handles into the tools
 * they create.
 */
#include "tts_tool/voice_skills.hpp"

#include "stt_tool/transcribe_tool.hpp"
#include "tts_tool/speak_tool.hpp"

namespace kelvo::tts_tool {

skill::Skill voice_speak_skill_record() {
  skill::Skill s;
  s.id = SkillId("voice_speak");
  s.name = "Speak reply";
  s.instruction_fragment =
      "You can vocalise your reply by calling the `speak_text` tool with the text you want the user to hear. Reserve "
      "this for replies the user expects in voice.";
  // The overlay refers to the tool by id, while the instruction text above spells out the call
  // name `speak_text`. The compiler ties neither to the other, so a rename has to reach both.
  s.tool_overlay = {kSpeakToolId};
  s.keywords = {"speak", "say", "vocalise"};
  s.priority = 5;
  return s;
}

skill::Skill voice_response_skill_record() {
  skill::Skill s;
  s.id = SkillId("voice_response");
  s.name = "Voice response";
  s.instruction_fragment =
      "The user is interacting via voice. After understanding their request, call the `speak_text` tool with your "
      "reply so the user hears it. If the user has shared audio, call `transcribe_audio` first to understand what "
      "they said. Keep replies short \u2014 they will be vocalised.";
  s.tool_overlay = {kSpeakToolId, "stt.transcribe"};
  s.keywords = {"voice", "speak", "say", "audio reply", "vocalise"};
  s.priority = 7;
  return s;
}

std::pair<skill::Skill, tool::ToolPtr> voice_speak_skill(tts_core::TextToSpeechPtr tts) {
  return {voice_speak_skill_record(), std::make_shared<SpeakTool>(std::move(tts), system_temp_dir())};
}

std::pair<skill::Skill, std::vector<tool::ToolPtr>> voice_response_skill(stt_core::SttRuntimePtr stt,
                                                                         tts_core::TextToSpeechPtr tts) {
  std::vector<tool::ToolPtr> tools;
  tools.push_back(std::make_shared<SpeakTool>(std::move(tts), system_temp_dir()));
  tools.push_back(std::make_shared<stt_tool::TranscribeTool>(std::move(stt)));
  return {voice_response_skill_record(), std::move(tools)};
}

}  // namespace kelvo::tts_tool
