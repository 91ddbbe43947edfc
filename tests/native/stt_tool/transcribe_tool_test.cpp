/*
 * Tests the tool that wraps a speech runtime for agents, from JSON arguments to JSON result. Most
 * tests put a Recorder behind the tool, pass arguments through call, and then look at both the
 * returned value and what the runtime was handed. Bad arguments must be rejected before the
 * runtime is reached, and runtime errors must come back under the tool's own prefix. The last
 * tests use the mock runtime for a real file error and for the skill that refers to the tool.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "stt_core/mock_runtime.hpp"
#include "stt_tool/transcribe_tool.hpp"

namespace kelvo::stt_tool {
namespace {

using kelvo::testing::run;
using stt_core::SttError;

// A runtime that remembers the request it was given and answers with a fixed outcome.
class Recorder final : public stt_core::SttRuntime {
 public:
  // The answer may be a transcript or an error, and it is copied out on each call, so one recorder
  // can be asked repeatedly.
  explicit Recorder(stt_core::SttResult<stt_core::Transcript> answer) : answer_(std::move(answer)) {}
  const stt_core::Capabilities& capabilities() const override { return stt_core::mock_capabilities(); }
  stt_core::SttBackendKind backend_kind() const override { return stt_core::SttBackendKind::custom("rec"); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Rest; }
  Task<stt_core::SttResult<stt_core::Transcript>> transcribe(stt_core::AudioInput input, stt_core::TranscribeOptions options) const override {
    // Held until the coroutine finishes. There is no co_await in between, so the lock is never
    // kept across a suspension.
    std::lock_guard lock(m_);
    ++calls;
    // Throws if the input is not a file, so this line also requires the tool to pass a path and
    // not audio bytes.
    path = std::get<stt_core::audio_inputs::File>(input).path.string();
    last = options;
    co_return answer_;
  }
  Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open_stream(stt_core::StreamOptions) const override {
    co_return SttError::unsupported("streaming_push");
  }
  // The recorded values are mutable because transcribe is const. Tests read them without the lock,
  // which works because call returns only after the task is done.
  mutable int calls = 0;
  mutable std::string path;
  mutable stt_core::TranscribeOptions last;

 private:
  mutable std::mutex m_;
  stt_core::SttResult<stt_core::Transcript> answer_;
};

// Language, model and cost are left unset so that the result test can show them as null.
stt_core::Transcript sample() {
  stt_core::Transcript t;
  t.text = "hi";
  t.segments = {{"hi", 0, 500, {}, std::nullopt, std::nullopt}};
  t.duration_secs = 0.5f;
  t.backend = stt_core::SttBackendKind::custom("rec");
  return t;
}

// The text must be valid JSON, since the parse is unwrapped here. Cases for bad arguments can
// therefore vary the shape of the value but not its syntax.
Result<json::Value> call(const TranscribeTool& tool, std::string_view args) { return run(tool.call(json::parse(args).value())); }

TEST(TranscribeTool, TheDescriptorIsFixed) {
  auto d = transcribe_descriptor();
  EXPECT_EQ(d.id, "stt.transcribe");
  EXPECT_EQ(d.name, "transcribe_audio");
  EXPECT_EQ(d.description, "Transcribe an audio file to text. Returns {text, language, segments}.");
  // Compared as dumped text, with the keys in alphabetical order, so a change of wording in a
  // description fails too.
  EXPECT_EQ(json::dump(d.schema),
            R"({"properties":{"audio_path":{"description":"Absolute path to a WAV/MP3/FLAC/Ogg/MP4/WebM audio file.","type":"string"},)"
            R"("diarize":{"default":false,"description":"Request speaker diarization (only when the backend supports it).","type":"boolean"},)"
            R"("initial_prompt":{"description":"Optional context hint to bias decoding.","type":["string","null"]},)"
            R"("language":{"description":"Optional BCP-47 hint (e.g. 'en'). Leave null for auto-detect.","type":["string","null"]}},)"
            R"("required":["audio_path"],"type":"object"})");
}

// Arguments may be an object or an array by position: path, language, diarize, prompt. Trailing
// array items may be left out, so ["/c.flac","en",true] has no prompt.
TEST(TranscribeTool, ObjectAndArrayArgumentsFillTheRequest) {
  struct Case {
    std::string_view args;
    std::string path;
    std::optional<std::string> language;
    bool diarize;
    std::optional<std::string> prompt;
  };
  // An unknown key such as "extra" is ignored, and a null language counts as not given.
  const Case cases[] = {
      {R"({"audio_path":"/a.wav"})", "/a.wav", std::nullopt, false, std::nullopt},
      {R"({"audio_path":"/a.wav","language":null,"extra":1})", "/a.wav", std::nullopt, false, std::nullopt},
      {R"({"audio_path":"b.mp3","language":"de","diarize":true,"initial_prompt":"names"})", "b.mp3", "de", true, "names"},
      {R"(["/c.flac","en",true])", "/c.flac", "en", true, std::nullopt},
      {R"(["/d.ogg"])", "/d.ogg", std::nullopt, false, std::nullopt},
      {R"(["/e.ogg",null,false,"p"])", "/e.ogg", std::nullopt, false, "p"},
  };
  for (const auto& c : cases) {
    auto rt = std::make_shared<Recorder>(sample());
    TranscribeTool tool(rt);
    auto r = call(tool, c.args);
    ASSERT_TRUE(r) << c.args << ": " << r.error().display();
    EXPECT_EQ(rt->path, c.path);
    EXPECT_EQ(rt->last.language, c.language);
    EXPECT_EQ(rt->last.diarize, c.diarize);
    EXPECT_EQ(rt->last.initial_prompt, c.prompt);
    // The remaining options can't be set through the tool and must keep their defaults, with
    // punctuation on.
    EXPECT_FALSE(rt->last.model);
    EXPECT_TRUE(rt->last.punctuation);
    EXPECT_FALSE(rt->last.profanity_filter);
    EXPECT_TRUE(rt->last.keywords.empty());
    EXPECT_FALSE(rt->last.extra);
  }
}

TEST(TranscribeTool, BadArgumentsNameTheReadersComplaint) {
  struct Case {
    std::string_view args;
    std::string message;
  };
  // Null is refused for diarize although it is accepted for language: diarize may be left out, but
  // if present it must be a boolean. An array needs one to four items, so [] is reported as length
  // 0 and five items as length 5.
  const Case cases[] = {
      {R"({"language":"en"})", "missing field `audio_path`"},
      {R"({"audio_path":"/a","diarize":null})", "invalid type: unit value, expected a boolean"},
      {R"({"audio_path":3})", "invalid type: integer `3`, expected path string"},
      {R"({"audio_path":"/a","language":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct Args with 4 elements"},
      {R"(["/a",null,false,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"(null)", "invalid type: unit value, expected struct Args"},
      {R"(7)", "invalid type: integer `7`, expected struct Args"},
  };
  for (const auto& c : cases) {
    auto rt = std::make_shared<Recorder>(sample());
    TranscribeTool tool(rt);
    auto r = call(tool, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().display(), "tool invocation failed: transcribe_audio: bad args: " + c.message) << c.args;
    // The arguments are read in full before the runtime is called.
    EXPECT_EQ(rt->calls, 0);
  }
}

TEST(TranscribeTool, TheResultIsTheTranscriptsSevenKeys) {
  auto rt = std::make_shared<Recorder>(sample());
  TranscribeTool tool(rt);
  auto r = call(tool, R"({"audio_path":"/a.wav"})");
  ASSERT_TRUE(r);
  // Unset values appear as null instead of being dropped, so a reader can count on the same keys
  // each time.
  EXPECT_EQ(json::dump(*r),
            R"({"backend":"rec","cost_usd":null,"duration_secs":0.5,"language":null,"model_id":null,)"
            R"("segments":[{"confidence":null,"end_ms":500,"speaker":null,"start_ms":0,"text":"hi","words":[]}],"text":"hi"})");
  EXPECT_EQ(rt->calls, 1);

  auto failing = std::make_shared<Recorder>(SttError::rate_limited(1500));
  TranscribeTool broken(failing);
  auto e = call(broken, R"({"audio_path":"/a.wav"})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "tool invocation failed: transcribe_audio: rate limited; retry after 1500 ms");
  // One call only: the tool reports a rate limit with its wait time and leaves any retry to its
  // caller.
  EXPECT_EQ(failing->calls, 1);
}

TEST(TranscribeTool, WorksOverTheMockWithARealFileError) {
  // The path doesn't exist, so the message ends in the system's own text for a missing file,
  // behind the runtime's "io: " and the tool's prefix.
  TranscribeTool tool(std::make_shared<stt_core::MockSttRuntime>(std::nullopt, std::nullopt));
  auto r = call(tool, R"({"audio_path":"/no/such/file.wav"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tool invocation failed: transcribe_audio: io: No such file or directory");
}

TEST(VoiceInputSkill, PointsAtTheToolById) {
  auto [skill, tool] = voice_input_skill(std::make_shared<stt_core::MockSttRuntime>(std::nullopt, std::nullopt));
  EXPECT_EQ(skill.id.value(), "voice_input");
  EXPECT_EQ(skill.name, "Voice input");
  // The overlay refers to the tool by id, while the instruction text checked below uses its name.
  // Both must stay in step with the descriptor, or the skill would point at a tool that isn't
  // there.
  EXPECT_EQ(skill.tool_overlay, (std::vector<std::string>{"stt.transcribe"}));
  EXPECT_EQ(skill.keywords, (std::vector<std::string>{"transcribe", "audio", "recording", "voice memo", "meeting"}));
  EXPECT_EQ(skill.priority, 6);
  EXPECT_FALSE(skill.memory_namespace);
  EXPECT_NE(skill.instruction_fragment.find("call the `transcribe_audio` tool"), std::string::npos);
  EXPECT_EQ(tool->descriptor().id, "stt.transcribe");
}

}  // namespace
}  // namespace kelvo::stt_tool
