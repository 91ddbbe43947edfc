/*
 * Checks the local Whisper runner as built without its engine. Construction works, with a warning
 * if the model path is missing, and the fixed properties can be read, while transcribing and
 * streaming return errors.
 */
#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "core/log.hpp"
#include "stt_runtime_whisper/whisper_runner.hpp"

namespace kelvo::stt_runtime_whisper {
namespace {

using kelvo::testing::run;

TEST(WhisperStub, AMissingModelOnlyWarns) {
  // The sink has to exist before the runner, because the warning is logged during construction.
  log::CaptureSink sink(log::Level::Warn);
  WhisperRunner runner(WhisperConfig{"/missing/model.bin", std::nullopt, 2, 1, false});
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, kMissingModel);
  // The path is logged in quoted form, so the quotes are part of the value.
  EXPECT_EQ(*records[0].field("path"), "\"/missing/model.bin\"");
  EXPECT_EQ(runner.backend_kind().name(), "whisper_local");
  EXPECT_EQ(runner.transport_kind(), stt_core::TransportKind::LocalModel);

  sink.clear();
  // The root directory exists, which is enough to avoid the warning; being a directory doesn't
  // matter here.
  WhisperRunner present(WhisperConfig{"/", std::nullopt, 2, 1, false});
  EXPECT_TRUE(sink.records().empty());
}

TEST(WhisperStub, EveryOperationFailsWithItsText) {
  WhisperRunner runner(WhisperConfig{"/", std::nullopt, 2, 1, false});
  stt_core::TranscribeOptions diarize;
  diarize.diarize = true;
  // Diarization is refused before the general model load error, which the next call gets without
  // that option.
  auto d = run(runner.transcribe(stt_core::audio_pcm({0.0f}, 16000, 1), diarize));
  EXPECT_EQ(d.error().display(), "capability not supported by backend: diarization");
  auto t = run(runner.transcribe(stt_core::audio_file("/x.wav"), {}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), stt_core::SttErrorKind::ModelLoad);
  // Only the start is compared; the rest of the message is checked below for its build hint.
  EXPECT_EQ(t.error().display().rfind("model load failed: kelvo-agents-stt-runtime-whisper built without the `whisper-cpp` feature; ", 0), 0u);
  EXPECT_NE(t.error().message().find("cuda, metal or coreml"), std::string::npos);
  auto s = run(runner.open_stream({}));
  EXPECT_EQ(s.error().display(), "capability not supported by backend: streaming_push");
  const auto& caps = runner.capabilities();
  EXPECT_FALSE(caps.streaming_push);
  EXPECT_EQ(caps.real_time_factor, 0.4f);
  EXPECT_EQ(caps.supported_audio_formats.size(), 6u);
  EXPECT_GE(default_thread_count(), 1);
}

}  // namespace
}  // namespace kelvo::stt_runtime_whisper
