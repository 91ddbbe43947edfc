// The local engine stubs: identities, tables, construction warnings and their refusals.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "core/log.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_kokoro/runner.hpp"
#include "tts_runtime_moss/runner.hpp"
#include "tts_runtime_piper/runner.hpp"
#include "tts_runtime_xtts/runner.hpp"

namespace kelvo::tts_core {
namespace {

using testing::run;
using F = TtsBackendKind::Family;

// The literal {} marks where the voice id goes. This text and kPiperLoad lack the "model load
// failed: " prefix, which with_voice adds along with the id; the other two constants take no voice
// and are already complete.
const std::string kKokoroLoad = "kelvo-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this revision (voice={}). "
                                "Rebuild with --features kokoro-ort once the binding lands.";
const std::string kPiperLoad =
    "kelvo-agents-tts-runtime-piper: ORT pipeline not yet wired in this revision (voice={}). Track upstream "
    "kelvo-infer-runtime-ort completion or enable --features piper-ort once the binding lands.";
const std::string kMossLoad =
    "model load failed: kelvo-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired in this "
    "revision. Rebuild with --features moss-http once the binding lands.";
const std::string kXttsLoad =
    "model load failed: kelvo-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet wired in this "
    "revision. Rebuild with --features xtts-http once the binding lands.";

// Takes the text by value, so the shared constant stays untouched. Only the first {} is replaced,
// and the inserted id is not scanned again: "voice-a {}" keeps its own braces. The text must
// contain a {}, because replace throws std::out_of_range when find returns npos.
std::string with_voice(std::string text, const std::string& voice) {
  return "model load failed: " + text.replace(text.find("{}"), 2, voice);
}

// Only the capability name varies between these refusals, so the tests pass just that name.
std::string unsupported(const std::string& capability) { return "capability not supported by backend: " + capability; }

// One engine with the facts it has to report. The table is held by reference so that a test can
// compare its address with the one the backend returns.
struct Stub {
  const char* name;
  std::shared_ptr<const TextToSpeech> backend;
  F family;
  stt_core::TransportKind transport;
  const Capabilities& table;
};

// Builds four new runners on each call, in the order kokoro, moss, piper, xtts. The tests below
// index their expected texts by that order, so a new or moved row means changing those arrays too.
// Braced initialisers run left to right, which gives the construction warnings the same order.
std::vector<Stub> stubs() {
  // The vector copies its rows out of the initialiser list, but copying a Stub copies only the
  // shared_ptr, so each runner is constructed, and warns, once per call.
  return {
      {"kokoro", std::make_shared<tts_runtime_kokoro::KokoroRunner>(tts_runtime_kokoro::KokoroConfig{"/missing/model.onnx", "/missing/voices.bin", "", 0.0f, false}),
       F::Kokoro, stt_core::TransportKind::LocalModel, kokoro_capabilities()},
      {"moss", std::make_shared<tts_runtime_moss::MossRunner>(tts_runtime_moss::MossConfig{}), F::MossTts,
       stt_core::TransportKind::Hybrid, moss_capabilities()},
      {"piper", std::make_shared<tts_runtime_piper::PiperRunner>(tts_runtime_piper::PiperConfig{}), F::Piper,
       stt_core::TransportKind::LocalModel, piper_capabilities()},
      {"xtts", std::make_shared<tts_runtime_xtts::XttsRunner>(tts_runtime_xtts::XttsConfig::defaults()), F::XttsV2,
       stt_core::TransportKind::Hybrid, xtts_capabilities()},
  };
}

TEST(EngineStubs, IdentitiesAndTables) {
  for (const Stub& s : stubs()) {
    EXPECT_EQ(s.backend->backend_kind(), TtsBackendKind::of(s.family)) << s.name;
    EXPECT_EQ(s.backend->transport_kind(), s.transport) << s.name;
    // Compares addresses, not contents: the backend has to hand out the shared table itself, and
    // an equal copy would fail.
    EXPECT_EQ(&s.backend->capabilities(), &s.table) << s.name;
  }
}

TEST(EngineStubs, EveryConstructionWarnsUnderItsTarget) {
  // The sink has to exist before the first stubs() call, since the warnings are logged while the
  // runners are constructed.
  log::CaptureSink sink(log::Level::Warn);
  auto first = stubs();
  // The second round shows that the warning comes with each construction and not just once per
  // process.
  auto second = stubs();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kelvo_agents_tts_runtime_kokoro::runner",
       "kelvo-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return ModelLoad errors. "
       "Rebuild with --features kokoro-ort to enable on-device inference."},
      {"kelvo_agents_tts_runtime_moss::runner",
       "kelvo-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return ModelLoad errors. "
       "Rebuild with --features moss-http once a colocated MOSS-TTS server is running."},
      {"kelvo_agents_tts_runtime_piper::runner",
       "kelvo-agents-tts-runtime-piper: built without `piper-ort` feature; synthesize() will return ModelLoad errors. "
       "Rebuild with --features piper-ort to enable on-device inference."},
      {"kelvo_agents_tts_runtime_xtts::runner",
       "kelvo-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return ModelLoad errors. "
       "Rebuild with --features xtts-http once a colocated Coqui XTTS Python server is running."},
  };
  auto records = sink.records();
  // Two rounds of four runners give 8 records. The loop below runs over the records, so without
  // this check too few of them would pass unnoticed.
  ASSERT_EQ(records.size(), 2 * expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::Warn);
    // The modulus folds both rounds onto the four rows: record 5 is the second moss runner and is
    // compared with row 1.
    EXPECT_EQ(records[i].target, expected[i % expected.size()].first);
    EXPECT_EQ(records[i].message, expected[i % expected.size()].second);
    EXPECT_TRUE(records[i].fields.empty());
  }
}

// Kokoro and piper look at the kind of request and voice first, and reach their load failure only
// for a library voice. Moss and xtts answer each case here with the same load failure.
TEST(EngineStubs, SynthesisRefusesByRequestAndVoiceWhereTheStubLooks) {
  requests::Dialogue dialogue;
  dialogue.script = {{"a", "hi"}};
  // The speaker has a library voice, which kokoro and piper accept in a plain text request, so
  // their refusal here comes from the dialogue itself.
  dialogue.speakers = {{"a", voice_library("af_sky")}};
  struct Case {
    const char* what;
    SynthesisRequest request;
    std::string kokoro, moss, piper, xtts;
  };
  // In the second row the id itself contains {}. It has to appear in the message unchanged, which
  // would fail if the finished message were formatted again.
  const std::vector<Case> cases = {
      {"library voice", text_request("hello", voice_library("af_sky")), with_voice(kKokoroLoad, "af_sky"), kMossLoad,
       with_voice(kPiperLoad, "af_sky"), kXttsLoad},
      {"voice id as given", text_request("hello", voice_library("voice-a {}")), with_voice(kKokoroLoad, "voice-a {}"),
       kMossLoad, with_voice(kPiperLoad, "voice-a {}"), kXttsLoad},
      {"sound effect", requests::SoundEffect{"rain", 1.0f, {}}, unsupported("sound_effects"), kMossLoad,
       unsupported("sound_effects"), kXttsLoad},
      {"dialogue", dialogue, unsupported("dialogue_multispeaker"), kMossLoad, unsupported("dialogue_multispeaker"),
       kXttsLoad},
      {"described", text_request("x", voice_described("warm")), unsupported("voicegen_from_text"), kMossLoad,
       unsupported("voicegen_from_text"), kXttsLoad},
      {"cloned", text_request("x", voice_cloned(stt_core::audio_file("ref.wav"))), unsupported("voice_cloning"), kMossLoad,
       unsupported("voice_cloning"), kXttsLoad},
      {"custom", text_request("x", voices::Custom{json::Value::object()}), unsupported("custom_voice"), kMossLoad,
       unsupported("custom_voice"), kXttsLoad},
  };
  auto all = stubs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to list the engines in the order stubs() builds them, because i indexes both.
    const std::string expected[] = {c.kokoro, c.moss, c.piper, c.xtts};
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(run(all[i].backend->synthesize(c.request)).error().display(), expected[i]) << all[i].name;
    }
  }
}

TEST(EngineStubs, StreamingAndRealtimeRefuseWhateverTheyAreGiven) {
  // One text per engine, in the order of stubs(); none of them mentions a voice or a capability.
  const std::vector<std::string> streams = {
      "model load failed: kelvo-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild with --features kokoro-ort "
      "once the ORT binding lands.",
      "model load failed: kelvo-agents-tts-runtime-moss: streaming HTTP client pending; rebuild with --features moss-http "
      "once the binding lands.",
      "model load failed: kelvo-agents-tts-runtime-piper: streaming pipeline pending; rebuild with --features piper-ort "
      "once the ORT binding lands.",
      "model load failed: kelvo-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http.",
  };
  // Only moss has a realtime message of its own; the other three refuse it as an unsupported
  // capability.
  const std::vector<std::string> realtime = {
      unsupported("realtime_bidirectional"),
      "model load failed: kelvo-agents-tts-runtime-moss: realtime WS client pending; rebuild with --features moss-http "
      "once the binding lands.",
      unsupported("realtime_bidirectional"),
      unsupported("realtime_bidirectional"),
  };
  auto all = stubs();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Kokoro and piper answer these two requests differently in synthesize, a load failure for the
    // voice and an unsupported capability for the sound effect. When streaming, both requests get
    // the same text.
    for (const SynthesisRequest& req : {text_request("x", voice_library("v")), SynthesisRequest(requests::SoundEffect{"y", {}, {}})}) {
      EXPECT_EQ(run(all[i].backend->synthesize_stream(req)).error().display(), streams[i]);
    }
    EXPECT_EQ(run(all[i].backend->open_realtime(RealtimeOptions{"v", {}, {}, {}, {}})).error().display(), realtime[i]);
  }
}

TEST(EngineStubs, ConfigurationsKeepWhatTheyAreGiven) {
  auto x = tts_runtime_xtts::XttsConfig::defaults();
  EXPECT_EQ(x.endpoint, "http://127.0.0.1:8020/");
  EXPECT_EQ(x.default_language, "en");
  EXPECT_EQ(x.default_speaker, std::nullopt);
  EXPECT_EQ(x.bearer_token, std::nullopt);

  tts_runtime_moss::MossConfig m;
  EXPECT_EQ(m.endpoint, "http://127.0.0.1:30000/");
  EXPECT_EQ(m.variant, tts_runtime_moss::MossVariant::Local1_7b);
  const std::vector<std::string> names = {"delay_8b", "local_1_7b", "tssd", "voice_generator", "sound_effect", "realtime"};
  for (const auto& n : names) {
    auto v = tts_runtime_moss::parse_moss_variant(n);
    // Stops the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(v) << n;
    EXPECT_EQ(tts_runtime_moss::moss_variant_name(*v), n);
  }
  // Parsing is exact: upper case, hyphens for underscores, the empty string and a trailing space
  // are each refused.
  for (const char* bad : {"LOCAL_1_7B", "local-1-7b", "", "realtime "}) EXPECT_FALSE(tts_runtime_moss::parse_moss_variant(bad)) << bad;

  tts_runtime_piper::PiperConfig p;
  EXPECT_EQ(p.length_scale, 1.0f);
  EXPECT_EQ(p.noise_scale, 0.667f);
  EXPECT_EQ(p.noise_w, 0.8f);
  EXPECT_FALSE(p.use_gpu);
  p.voices.push_back({"v", "a.onnx", "a.json", std::nullopt});
  tts_runtime_piper::PiperRunner piper(p);
  // The one voice pushed above has to be readable through the runner's own configuration.
  EXPECT_EQ(piper.config().voices.size(), 1u);
}

}  // namespace
}  // namespace kelvo::tts_core
