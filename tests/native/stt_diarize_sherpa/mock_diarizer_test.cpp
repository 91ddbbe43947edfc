#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "stt_diarize_sherpa/mock_diarizer.hpp"

namespace kelvo::stt_diarize_sherpa {
namespace {

using stt_core::DiarizationSpan;
using stt_core::PcmAudio;
using Spans = std::vector<DiarizationSpan>;

PcmAudio mono(double seconds, std::uint32_t rate = 1000) {
  return PcmAudio{std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f), rate, 1};
}

Spans diarize(float chunk, std::uint8_t speakers, const PcmAudio& audio) {
  auto d = MockDiarizer::make(chunk, speakers);
  EXPECT_TRUE(d);
  auto r = kelvo::testing::run((*d)->diarize(audio));
  EXPECT_TRUE(r);
  return *r;
}

TEST(MockDiarizer, SpansFollowOneAnotherAndCycleSpeakers) {
  struct Case {
    double seconds;
    float chunk;
    std::uint8_t speakers;
    Spans spans;
  };
  const Case cases[] = {
      {5.0, 2.5f, 2, {{0, 2500, 0, 1.0f}, {2500, 5000, 1, 1.0f}}},
      {6.0, 2.5f, 2, {{0, 2500, 0, 1.0f}, {2500, 5000, 1, 1.0f}, {5000, 6000, 0, 1.0f}}},
      {5.0, 2.5f, 1, {{0, 2500, 0, 1.0f}, {2500, 5000, 0, 1.0f}}},
      {5.0, 2.5f, 0, {{0, 2500, 0, 1.0f}, {2500, 5000, 0, 1.0f}}},  // a count of 0 is taken as 1
      {1.0, 10.0f, 3, {{0, 1000, 0, 1.0f}}},
      {0.0, 2.5f, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diarize(c.chunk, c.speakers, mono(c.seconds)), c.spans) << c.seconds << " " << c.chunk;
}

// Lengths tiny beside the audio: adding the length in single precision stops moving the start
// on at some point, and the list then ends with one span from there to the duration. An
// ordinary length keeps the spans the plain loop gives.
TEST(MockDiarizer, TheLastSpanEndsAtTheDurationWhateverTheLength) {
  struct Case {
    double seconds;
    float chunk;
    std::size_t count;            // 0: only bounds are known
    std::size_t at_least, at_most;
  };
  const Case cases[] = {
      {5.0, 0.1f, 51, 51, 51},
      {300.0, 1e-5f, 0, 20'000'000, 27'000'000},
      {1.0, 1e-9f, 0, 1, 40'000'000},
  };
  for (const auto& c : cases) {
    const PcmAudio audio = mono(c.seconds);
    const Spans spans = diarize(c.chunk, 2, audio);
    ASSERT_FALSE(spans.empty()) << c.chunk;
    if (c.count != 0) EXPECT_EQ(spans.size(), c.count) << c.chunk;
    EXPECT_GE(spans.size(), c.at_least) << c.chunk;
    EXPECT_LE(spans.size(), c.at_most) << c.chunk;
    EXPECT_EQ(spans.front().start_ms, 0u) << c.chunk;
    EXPECT_EQ(spans.back().end_ms, static_cast<std::uint32_t>(c.seconds * 1000)) << c.chunk;
    bool gapless = true;
    for (std::size_t i = 1; i < spans.size() && gapless; ++i) gapless = spans[i].start_ms == spans[i - 1].end_ms;
    EXPECT_TRUE(gapless) << c.chunk;
  }
}

TEST(MockDiarizer, StereoAndDegenerateAudio) {
  PcmAudio stereo{std::vector<float>(10000, 0.0f), 1000, 2};  // 5 s
  EXPECT_EQ(diarize(2.5f, 2, stereo).size(), 2u);
  EXPECT_TRUE(diarize(2.5f, 2, PcmAudio{std::vector<float>(100), 0, 1}).empty());
  EXPECT_TRUE(diarize(2.5f, 2, PcmAudio{std::vector<float>(100), 1000, 0}).empty());
}

TEST(MockDiarizer, ANanLengthGivesOneSpanAndNonPositiveLengthsAreRefused) {
  EXPECT_EQ(diarize(std::nanf(""), 2, mono(3.0)), (Spans{{0, 3000, 0, 1.0f}}));
  for (float bad : {0.0f, -1.0f, -std::numeric_limits<float>::infinity()}) {
    auto d = MockDiarizer::make(bad, 2);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), "chunk_secs must be positive");
  }
  // Built directly with a bad length, the diarizer still ends: no spans.
  MockDiarizer direct(0.0f, 2);
  EXPECT_TRUE(direct.spans(mono(1.0)).empty());
  EXPECT_EQ(MockDiarizer::layered_default()->chunk_secs(), 2.5f);
  EXPECT_EQ(MockDiarizer::layered_default()->n_speakers(), 2);
}

}  // namespace
}  // namespace kelvo::stt_diarize_sherpa
