// The speaking tool and the voice skills: arguments, requests, the bytes and the result it
// writes, its files in a shared folder, and a native agent turn that calls it.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "agent/agent.hpp"
#include "core/uuid.hpp"
#include "skill/skill_strategy.hpp"
#include "stt_core/mock_runtime.hpp"
#include "tool/tool_strategy.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_core/mock.hpp"
#include "tts_runtime_piper/runner.hpp"
#include "tts_tool/speak_file.hpp"
#include "tts_tool/speak_tool.hpp"
#include "tts_tool/voice_skills.hpp"

namespace kelvo::tts_tool {
namespace {

namespace fs = std::filesystem;
using namespace tts_core;
using testing::run;

// A fresh folder, removed afterwards.
struct TempDir {
  // The random part keeps tests that run at the same time out of each other's folders. The member
  // initialiser runs before the constructor body, which needs the finished path.
  fs::path path = fs::temp_directory_path() / ("kelvo-speak-" + uuid::new_v4());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path());
    // directory_iterator gives entries in no specified order, so sorting makes the result
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read_file(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
  // empty string, so callers that expect content notice it in their comparison.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A backend that answers every request with one scripted output and remembers the requests.
class ScriptedTts final : public TextToSpeech {
 public:
  // The scripted output also decides backend_kind(), so a test sets the backend through
  // out.backend alone.
  explicit ScriptedTts(AudioOutput out) : out_(std::move(out)) {}
  const Capabilities& capabilities() const override { return mock_capabilities(); }
  TtsBackendKind backend_kind() const override { return out_.backend; }
  TransportKind transport_kind() const override { return TransportKind::Rest; }
  Task<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override {
    {
      // The lock lives in its own block and is released before the co_return, so it is not held
      // while the caller resumes.
      std::lock_guard lock(m_);
      requests_.push_back(std::move(request));
    }
    // Returns a copy, so the same output can answer further requests.
    co_return out_;
  }
  Task<SttResult<SynthesisStreamPtr>> synthesize_stream(SynthesisRequest) const override {
    co_return SttError::unsupported("x");
  }
  Task<SttResult<RealtimeSessionPtr>> open_realtime(RealtimeOptions) const override { co_return SttError::unsupported("x"); }
  std::vector<SynthesisRequest> requests() const {
    // Copies the list under the lock, so the caller can inspect it without holding the mutex.
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  AudioOutput out_;
  // synthesize and requests are const in this class, yet one has to record and both have to lock;
  // hence the mutable mutex and list.
  mutable std::mutex m_;
  mutable std::vector<SynthesisRequest> requests_;
};

// Runs one call to its end with a default context and gives back either the result or the error
// for the test to inspect.
Result<json::Value> invoke(tool::Tool& tool, json::Value args) { return run(tool.invoke(std::move(args), tool::ToolContext{})); }

TEST(SpeakTool, DescriptorAndSchema) {
  tool::ToolDescriptor d = speak_tool_descriptor();
  EXPECT_EQ(d.id, "tts.speak");
  EXPECT_EQ(d.name, "speak_text");
  EXPECT_EQ(d.description,
            "Synthesise spoken audio for the given text and write it to a WAV file. Returns {path, duration_secs, voice, "
            "backend}.");
  // Compares the dumped text, so the descriptions, the key order and the nullable voice are all
  // pinned. Only text is listed as required.
  EXPECT_EQ(json::dump(d.schema),
            R"({"properties":{"text":{"description":"Text to vocalise. Backends may impose per-request length limits.",)"
            R"("type":"string"},"voice":{"description":"Voice ID (interpreted by the backend, e.g. 'alloy', 'rachel').",)"
            R"("type":["string","null"]}},"required":["text"],"type":"object"})");
  EXPECT_EQ(speak_tool_descriptor(), d);
}

TEST(SpeakTool, OnTheMockItWritesAWavAndDescribesIt) {
  TempDir dir;
  SpeakTool tool(std::make_shared<MockTts>(), dir.path);
  auto got = invoke(tool, json::Value{{"text", "hi"}});
  ASSERT_TRUE(got) << got.error().display();
  const json::Value& r = *got;
  // The seven fields are the six checked below and the path; an added field fails here.
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(r["backend"], "Custom(\"mock\")");
  EXPECT_EQ(r["voice"], "default");
  EXPECT_EQ(r["model"], "mock-tts-1");
  EXPECT_EQ(r["format"], "pcm_16000_1");
  EXPECT_EQ(r["characters_processed"], 2);
  // The duration is the float 0.1 widened to double, which is why the extra digits show up in the
  // JSON.
  EXPECT_EQ(json::dump(r["duration_secs"]), "0.10000000149011612");
  const fs::path written = r["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), dir.path);
  EXPECT_TRUE(written.filename().string().starts_with("speak-"));
  EXPECT_EQ(written.extension(), ".wav");
  const std::string bytes = read_file(written);
  // A 44-byte WAV header followed by 1600 samples of 2 bytes makes 3244 bytes. At 16000 Hz and one
  // channel, 1600 samples are the 0.1 seconds reported above.
  EXPECT_EQ(bytes.size(), 44u + 2 * 1600);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
}

// An object is read by key and an array by position, text first and then voice. A missing or null
// voice becomes "default", while an empty string is kept as given. Unknown keys in an object are
// ignored, but a third array element is an error.
TEST(SpeakTool, ArgumentsAreReadAsAnObjectOrAnArray) {
  struct Case {
    json::Value args;
    // An empty optional marks a call that has to fail; the next field then holds the error text
    // instead of the voice.
    std::optional<std::string> text;   // the request's text, when the call goes through
    std::string voice_or_error;
  };
  const std::vector<Case> cases = {
      {json::Value{{"text", "hi"}}, "hi", "default"},
      {json::Value{{"text", "hi"}, {"voice", nullptr}}, "hi", "default"},
      {json::Value{{"text", "hi"}, {"voice", "alloy"}}, "hi", "alloy"},
      {json::Value{{"text", "hi"}, {"voice", ""}}, "hi", ""},
      {json::Value{{"text", "hi"}, {"speed", 2}, {"x", json::Value::array()}}, "hi", "default"},
      {json::Value::array({"hi"}), "hi", "default"},
      {json::Value::array({"hi", "nova"}), "hi", "nova"},
      {json::Value::array({"hi", nullptr}), "hi", "default"},
      {json::Value{{"voice", "alloy"}}, std::nullopt, "tool invocation failed: speak_text: bad args: missing field `text`"},
      {json::Value{{"text", 5}}, std::nullopt,
       "tool invocation failed: speak_text: bad args: invalid type: integer `5`, expected a string"},
      {json::Value{{"text", "hi"}, {"voice", 1.5}}, std::nullopt,
       "tool invocation failed: speak_text: bad args: invalid type: floating point `1.5`, expected a string"},
      {json::Value::array({"hi", "v", "extra"}), std::nullopt,
       "tool invocation failed: speak_text: bad args: invalid length 3, expected fewer elements in array"},
      {json::Value::array(), std::nullopt,
       "tool invocation failed: speak_text: bad args: invalid length 0, expected struct Args with 2 elements"},
      {json::Value("hi"), std::nullopt,
       "tool invocation failed: speak_text: bad args: invalid type: string \"hi\", expected struct Args"},
      {json::Value(nullptr), std::nullopt, "tool invocation failed: speak_text: bad args: invalid type: unit value, expected struct Args"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    AudioOutput out;
    out.backend = TtsBackendKind::of(TtsBackendKind::Family::OpenAi);
    // A new backend for each row, so the recorded requests belong to this call alone.
    auto tts = std::make_shared<ScriptedTts>(out);
    SpeakTool tool(tts, dir.path);
    auto got = invoke(tool, c.args);
    if (!c.text) {
      ASSERT_FALSE(got) << json::dump(c.args);
      EXPECT_EQ(got.error().display(), c.voice_or_error);
      // Bad arguments have to be refused before the backend is asked for anything.
      EXPECT_TRUE(tts->requests().empty());
      continue;
    }
    ASSERT_TRUE(got) << json::dump(c.args) << ": " << got.error().display();
    const std::vector<SynthesisRequest> seen = tts->requests();
    ASSERT_EQ(seen.size(), 1u);
    // std::get throws if the variant holds another alternative, so this line and the voice check
    // below also prove the kind of request and of voice.
    const auto& req = std::get<requests::Text>(seen[0]);
    EXPECT_EQ(req.text, *c.text);
    EXPECT_EQ(std::get<voices::Library>(req.voice).id, c.voice_or_error);
    // Nothing else of the request is set.
    const SynthesisOptions& o = req.options;
    // The row with "speed" matters here: an ignored argument must not turn up as a rate or in
    // extra.
    EXPECT_FALSE(o.language || o.model || o.style || o.pitch || o.rate || o.volume || o.extra || o.output_format);
  }
  // Only the successful calls wrote a file.
  EXPECT_EQ(dir.files().size(), 8u);
}

// Samples are encoded as WAV whenever there are some; otherwise the container bytes are written as
// they are, and with neither the file is empty. The format, backend and duration in the result are
// taken from the output, not worked out from the bytes.
TEST(SpeakTool, TheBytesAndTheResultFollowTheOutput) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::optional<std::string> container;
    AudioFormat format;
    TtsBackendKind backend;
    float duration;
    std::string bytes_start;  // "" for an empty file
    std::size_t bytes_size;
    std::string format_name, backend_name, duration_json;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // In the first row two samples of 2 bytes after a 44-byte header give 48 bytes, and the duration
  // stays at the scripted 1.5. NaN and infinity become null because JSON has no number for them.
  // The last row checks that a quote and a newline in a custom name come out escaped.
  const std::vector<Case> cases = {
      {"samples win over container bytes", {0.5f, 0.5f}, std::string("ID3..."), AudioFormat::pcm(24000, 2, stt_core::SampleFormat::I16),
       TtsBackendKind::of(TtsBackendKind::Family::ElevenLabs), 1.5f, "RIFF", 48, "pcm_24000_2", "ElevenLabs", "1.5"},
      {"mp3 bytes go out unchanged under a .wav name", {}, std::string("ID3mp3data"), AudioFormat::of(AudioFormat::Kind::Mp3),
       TtsBackendKind::of(TtsBackendKind::Family::OpenAi), 0.0f, "ID3mp3data", 10, "mp3", "OpenAi", "0.0"},
      {"nothing at all is an empty file", {}, std::nullopt, AudioFormat::mulaw(8000),
       TtsBackendKind::of(TtsBackendKind::Family::GeminiLive), std::nanf(""), "", 0, "ulaw_8000", "GeminiLive", "null"},
      {"infinite duration", {}, std::string("x"), AudioFormat::of(AudioFormat::Kind::Opus),
       TtsBackendKind::of(TtsBackendKind::Family::XttsV2), inf, "x", 1, "opus", "XttsV2", "null"},
      {"a quoted custom name", {}, std::string("x"), AudioFormat::of(AudioFormat::Kind::Webm),
       TtsBackendKind::custom("my \"tts\"\n"), 0.25f, "x", 1, "webm", "Custom(\"my \\\"tts\\\"\\n\")", "0.25"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioOutput out;
    out.samples = c.samples;
    out.sample_rate = 24000;
    // With two channels the two samples of the first row form one whole frame, which the WAV
    // encoder needs.
    out.channels = 2;
    // The field stays unset for the row without a container, which is how the case with no audio
    // at all arises.
    if (c.container) out.container_bytes = Bytes::copy(*c.container);
    out.format = c.format;
    out.backend = c.backend;
    out.duration_secs = c.duration;
    out.characters_processed = 4;
    SpeakTool tool(std::make_shared<ScriptedTts>(out), dir.path);
    auto got = invoke(tool, json::Value{{"text", "test"}});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ((*got)["format"], c.format_name);
    EXPECT_EQ((*got)["backend"], c.backend_name);
    EXPECT_EQ(json::dump((*got)["duration_secs"]), c.duration_json);
    // The output names no voice or model, so both are null. The voice that was asked for is not
    // filled in instead.
    EXPECT_TRUE((*got)["voice"].is_null());
    EXPECT_TRUE((*got)["model"].is_null());
    const std::string bytes = read_file((*got)["path"].get<std::string>());
    EXPECT_EQ(bytes.size(), c.bytes_size);
    // For the empty file this compares two empty strings and proves nothing; the size check above
    // covers that row.
    EXPECT_EQ(bytes.substr(0, c.bytes_start.size()), c.bytes_start);
  }
}

// A backend error follows the tool's name directly, while errors from encoding and writing are
// marked "wav encode:" and "write:".
TEST(SpeakTool, FailuresCarryTheirStep) {
  TempDir dir;
  // A backend that refuses library voices.
  SpeakTool piper(std::make_shared<tts_runtime_piper::PiperRunner>(tts_runtime_piper::PiperConfig{}), dir.path);
  EXPECT_EQ(invoke(piper, json::Value{{"text", "hi"}, {"voice", "voice-a"}}).error().display(),
            "tool invocation failed: speak_text: model load failed: kelvo-agents-tts-runtime-piper: ORT pipeline not yet "
            "wired in this revision (voice=voice-a). Track upstream kelvo-infer-runtime-ort completion or enable "
            "--features piper-ort once the binding lands.");

  // Samples that do not fill whole frames.
  AudioOutput odd;
  // Three samples on two channels leave the second frame half filled, which the encoder refuses
  // when it finalizes.
  odd.samples = {0.1f, 0.2f, 0.3f};
  odd.channels = 2;
  odd.sample_rate = 8000;
  SpeakTool bad_wav(std::make_shared<ScriptedTts>(odd), dir.path);
  EXPECT_EQ(invoke(bad_wav, json::Value{{"text", "hi"}}).error().display(),
            "tool invocation failed: speak_text: wav encode: internal: wav finalize: The number of samples written is "
            "not a multiple of the number of channels.");
  // Neither the refused request nor the failed encoding may leave a file behind, not even an empty
  // one.
  EXPECT_TRUE(dir.files().empty());

  // A folder that does not exist.
  SpeakTool nowhere(std::make_shared<MockTts>(), dir.path / "missing");
  EXPECT_EQ(invoke(nowhere, json::Value{{"text", "hi"}}).error().display(),
            "tool invocation failed: speak_text: write: No such file or directory (os error 2)");
}

TEST(SpeakFile, FilesAreCreatedExclusivelyPrivateAndNeverThroughALink) {
  TempDir dir;
  const SpeakStamp stamp = 1700000000123456789ull;
  // Two writers in the same nanosecond: the second moves to the next number.
  auto first = write_speak_file(dir.path, stamp, "one").value();
  // The first file already holds ...789, so the same stamp moves on to ...790 and leaves the first
  // file's content alone.
  auto second = write_speak_file(dir.path, stamp, "two").value();
  EXPECT_EQ(first.filename(), "speak-1700000000123456789.wav");
  EXPECT_EQ(second.filename(), "speak-1700000000123456790.wav");
  EXPECT_EQ(read_file(first), "one");
  EXPECT_EQ(read_file(second), "two");

  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the next name is passed over, and its target is left alone.
  const fs::path victim = dir.path / "victim.txt";
  { std::ofstream(victim) << "precious"; }
  // Opening this name for writing in the ordinary way would follow the link and overwrite the
  // victim.
  fs::create_symlink(victim, dir.path / "speak-1700000000123456791.wav");
  // A dangling link looks absent to an existence check that follows links, and a plain create
  // would then make its target. The name has to count as taken all the same.
  fs::create_symlink(dir.path / "dangling", dir.path / "speak-1700000000123456792.wav");
  { std::ofstream(dir.path / "speak-1700000000123456793.wav") << "planted"; }
  // Starts again from ...789. Two written files, two links and one planted file take the numbers
  // up to ...793, so ...794 is the first free one.
  auto third = write_speak_file(dir.path, stamp, "three").value();
  EXPECT_EQ(third.filename(), "speak-1700000000123456794.wav");
  EXPECT_EQ(read_file(victim), "precious");
  // exists follows links, but this is the target's own path, so it shows that nothing was created
  // through the link.
  EXPECT_FALSE(fs::exists(dir.path / "dangling"));
  EXPECT_EQ(read_file(dir.path / "speak-1700000000123456793.wav"), "planted");
  EXPECT_EQ(read_file(third), "three");
}

TEST(SpeakFile, NamesAreTheDecimalStamp) {
  EXPECT_EQ(speak_file_name(0), "speak-0.wav");
  // The cast comes before the multiplication, which would otherwise wrap in 64 bits. The result
  // has 23 digits, more than a 64-bit number can hold, so the name has to be printed from the
  // wider type.
  SpeakStamp big = static_cast<SpeakStamp>(std::numeric_limits<std::uint64_t>::max()) * 1000 + 7;
  EXPECT_EQ(speak_file_name(big), "speak-18446744073709551615007.wav");
  // 1600000000 seconds in nanoseconds, a moment in 2020. A stamp counted in microseconds or
  // anything coarser would fall far below it.
  EXPECT_GT(speak_stamp_now(), static_cast<SpeakStamp>(1600000000) * 1000000000);
}

TEST(SpeakTool, TheTemporaryFolderComesFromTmpdirEachTime) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate the pointer from getenv. Afterwards
  // saved serves only to tell whether the variable was set.
  const std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp/speak-here", 1);
  EXPECT_EQ(system_temp_dir(), "/var/tmp/speak-here");
  auto [skill, tool] = voice_speak_skill(std::make_shared<MockTts>());
  // This folder need not exist, since the tool is only asked for its path and never invoked here.
  EXPECT_EQ(std::static_pointer_cast<SpeakTool>(tool)->output_dir(), "/var/tmp/speak-here");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(system_temp_dir(), "/tmp");

  // An empty TMPDIR is the empty path: files land in the working folder.
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is changed only around the one call
  // that writes a relative path.
  fs::current_path(dir.path);
  ::setenv("TMPDIR", "", 1);
  auto [skill2, relative] = voice_speak_skill(std::make_shared<MockTts>());
  auto got = invoke(*relative, json::Value{{"text", "hi"}});
  // The folder and TMPDIR are put back before the first ASSERT, because a failing ASSERT leaves
  // the test at once and would pass the changed state on to later tests.
  fs::current_path(cwd);
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(got) << got.error().display();
  const std::string path = (*got)["path"].get<std::string>();
  // The reported path stays relative, with no folder in front of the file name.
  EXPECT_TRUE(path.starts_with("speak-")) << path;
  EXPECT_EQ(dir.files().size(), 1u);
}

TEST(VoiceSkills, TheirRecords) {
  struct Case {
    skill::Skill s;
    const char* id;
    const char* name;
    std::size_t fragment_bytes;
    std::vector<std::string> overlay, keywords;
    std::uint8_t priority;
  };
  const std::vector<Case> cases = {
      {voice_speak_skill_record(), "voice_speak", "Speak reply", 153, {"tts.speak"}, {"speak", "say", "vocalise"}, 5},
      {voice_response_skill_record(), "voice_response", "Voice response", 271, {"tts.speak", "stt.transcribe"},
       {"voice", "speak", "say", "audio reply", "vocalise"}, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.id.value(), c.id);
    EXPECT_EQ(c.s.name, c.name);
    // size() counts bytes, not characters. The dash looked for below takes three bytes in UTF-8,
    // so any edit to the wording, even of punctuation, can change this number.
    EXPECT_EQ(c.s.instruction_fragment.size(), c.fragment_bytes) << c.id;
    EXPECT_EQ(c.s.tool_overlay, c.overlay);
    EXPECT_EQ(c.s.keywords, c.keywords);
    EXPECT_EQ(c.s.priority, c.priority);
    EXPECT_FALSE(c.s.memory_namespace);
  }
  EXPECT_NE(voice_response_skill_record().instruction_fragment.find("short \u2014 they"), std::string::npos);
  auto [skill, tool] = voice_speak_skill(std::make_shared<MockTts>());
  EXPECT_EQ(skill.id.value(), "voice_speak");
  EXPECT_EQ(tool->descriptor(), speak_tool_descriptor());
}

TEST(VoiceSkills, TheResponseSkillBringsBothToolsSpeakingFirst) {
  auto stt = std::make_shared<stt_core::MockSttRuntime>(std::string("hello there"), std::string("en"));
  auto [skill, tools] = voice_response_skill(stt, std::make_shared<MockTts>());
  EXPECT_EQ(skill.id.value(), "voice_response");
  // Guards the indexing below. The order matters as well: the speaking tool comes first and the
  // transcribing one second.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->descriptor().id, "tts.speak");
  EXPECT_EQ(tools[0]->descriptor().name, "speak_text");
  EXPECT_EQ(tools[1]->descriptor().id, "stt.transcribe");
  EXPECT_EQ(tools[1]->descriptor().name, "transcribe_audio");
  // The overlay names exactly the tools it comes with.
  EXPECT_EQ(skill.tool_overlay, (std::vector<std::string>{tools[0]->descriptor().id, tools[1]->descriptor().id}));
}

// ---- inside an agent turn --------------------------------------------------------------------

class Scripted final : public agent::InferenceClient {
 public:
  // Only complete() is scripted in this client, so it reports that it cannot stream.
  bool supports_streaming() const override { return false; }
  Task<Result<agent::InferenceResponse>> complete(agent::InferenceRequest request) override {
    agent::InferenceResponse r;
    {
      std::lock_guard lock(m_);
      // The request is recorded before the answer is chosen, so a size of 1 means the first call.
      // That one asks for the tool, and any later call ends the turn with plain text.
      seen.push_back(request);
      if (seen.size() == 1) {
        ParsedToolCall call;
        call.id = "call-1";
        call.name = "speak_text";
        // The arguments are raw JSON text, as a model would send them, so the turn has to parse
        // them before it can invoke the tool.
        call.arguments_raw = R"({"text": "Hello there", "voice": "beta"})";
        r.text = "speaking";
        r.tool_calls = {call};
        r.finish_reason = FinishReason::ToolCalls;
        co_return r;
      }
    }
    r.text = "said it";
    r.finish_reason = FinishReason::Stop;
    co_return r;
  }
  // The test reads seen directly, without the lock, which it does only after run has returned.
  std::mutex m_;
  std::vector<agent::InferenceRequest> seen;
};

// Gives the same instructions for any context and leaves the budget alone.
class Prompt final : public strategy::InstructionStrategy {
 public:
  Task<Result<strategy::RenderedInstructions>> resolve(const AgentContext&, TokenBudget&) override {
    co_return strategy::RenderedInstructions{"You are a voice assistant.", 5};
  }
};

// Retrieves nothing, and store reports success while dropping the item, so no remembered text can
// enter the requests the test looks at.
class NoMemory final : public strategy::MemoryStrategy {
 public:
  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext&, TokenBudget&) override {
    co_return std::vector<MemoryChunk>{};
  }
  Task<Result<void>> store(MemoryItem) override { co_return Result<void>(); }
};

TEST(SpeakTool, AnAgentTurnCallsItAndReadsItsResult) {
  TempDir dir;
  auto speak = std::make_shared<SpeakTool>(std::make_shared<MockTts>(), dir.path);
  auto model = std::make_shared<Scripted>();
  agent::AgentSpec spec;
  spec.id = "voice-agent";
  spec.model = "m";
  // The strategies are real or minimal, and only the model is scripted: the turn has to find
  // speak_text through the tool strategy and run it itself.
  auto made = agent::make_agent(spec, std::make_shared<Prompt>(), std::make_shared<tool::StaticToolStrategy>(std::vector<tool::ToolPtr>{speak}),
                                std::make_shared<NoMemory>(), std::make_shared<skill::StaticSkillStrategy>(std::vector<skill::Skill>{voice_speak_skill_record()}),
                                model);
  auto result = run(made.agent->run_turn("say hello", agent::default_turn_context("voice-agent")));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "said it");

  // One request led to the tool call and a second one carried its result. The check also guards
  // the index below.
  ASSERT_EQ(model->seen.size(), 2u);
  const auto& tool_message = model->seen[1].messages.back();
  EXPECT_EQ(tool_message.role, Role::Tool);
  // The tool's result reaches the model as a JSON string in the message, so it is parsed back
  // before its fields are read.
  auto reported = json::parse(std::get<std::string>(tool_message.content)).value();
  // "beta" appears only in the scripted arguments, so finding it here shows that the voice went
  // through the tool to the backend and back.
  EXPECT_EQ(reported["voice"], "beta");
  EXPECT_EQ(reported["backend"], "Custom(\"mock\")");
  // "Hello there" has 11 characters, counting the space.
  EXPECT_EQ(reported["characters_processed"], 11);
  const auto files = dir.files();
  ASSERT_EQ(files.size(), 1u);
  // The path told to the model has to be that of the one file in the folder.
  EXPECT_EQ(files[0].string(), reported["path"].get<std::string>());
  EXPECT_EQ(read_file(files[0]).substr(0, 4), "RIFF");
}

}  // namespace
}  // namespace kelvo::tts_tool
