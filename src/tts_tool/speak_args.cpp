/*
 * Reads the tool's arguments through a table of fields that is built on the first call and then
 * reused.
 */
#include "tts_tool/speak_args.hpp"

namespace kelvo::tts_tool {

record::Result<SpeakArgs> read_speak_args(const json::Value& value) {
  static const auto fields =
      record::Fields<SpeakArgs>("struct Args").required("text", &SpeakArgs::text).optional("voice", &SpeakArgs::voice);
  return fields.read(record::Node(value));
}

}  // namespace kelvo::tts_tool
