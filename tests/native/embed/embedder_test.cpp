/*
 * Pins the mock embedder's vectors bit for bit, and checks that a batch gives the same results as
 * single calls. Scripted implements just dim and embed, so its batch calls run the code inherited
 * from Embedder, and its list of seen texts shows in which order that code asks and where it
 * stops.
 */
#include "embed/embedder.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embed/mock_embedder.hpp"
#include "embed/similarity.hpp"
#include "support.hpp"

namespace kelvo::embed {
namespace {

using testing::bits;
using testing::from_bits;
using testing::run;

// dim must be at least 1: make returns an error for 0, which leaves no value to take.
std::shared_ptr<MockEmbedder> mock(std::size_t dim) { return MockEmbedder::make(dim).value(); }

TEST(MockEmbedder, KnownVectors) {
  // Worked out independently from the hash definition, in 32-bit floats.
  struct Case {
    std::string text;
    std::size_t dim;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"hello", 4, from_bits({0xbf74a97f, 0x3d462802, 0x3e918f68, 0x3d709b8f})},
      {"hello", 2, from_bits({0xbf7ccd81, 0x3e215529})},
      {"kelvo agents", 3, from_bits({0x3ef8950f, 0xbe3e8777, 0x3f5aacdf})},
      {"\xc3\xa9", 2, from_bits({0xbf7dc000, 0x3e077732})},  // bytes, not characters
      {"", 3, {0.0f, 0.0f, 0.0f}},                             // not normalised
  };
  for (const auto& c : cases) {
    Embedding got = *run(mock(c.dim)->embed(c.text));
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(c.want[i])) << c.text << "[" << i << "]";
  }
}

TEST(MockEmbedder, UnitLengthAndDeterministic) {
  auto e = mock(8);
  EXPECT_EQ(e->dim(), 8u);
  Embedding a = *run(e->embed("the same text"));
  EXPECT_EQ(a, *run(e->embed("the same text")));
  // The components are rounded floats, so the length is compared with a tolerance, unlike the
  // repeated embedding above, which must be exactly equal.
  EXPECT_NEAR(std::sqrt(sum_of_squares(a)), 1.0, 1e-6);
}

TEST(MockEmbedder, DimensionZeroIsRefused) {
  auto r = MockEmbedder::make(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: mock embedder dimension must be at least 1");
}

// An embedder that fails on one text and records what it was asked.
class Scripted final : public Embedder {
 public:
  std::size_t dim() const override { return 1; }
  Task<Result<Embedding>> embed(std::string text) override {
    // Recorded before the check, so a text that fails is listed too. That lets the test see that
    // "bad" was asked and "never" was not.
    seen.push_back(text);
    if (text == "bad") co_return AgentError::inference("cannot embed bad");
    // The single component is the text's length, so a result shows which text it came from: "bcd"
    // gives {3}.
    co_return Embedding{static_cast<float>(text.size())};
  }
  std::vector<std::string> seen;
};

TEST(EmbedBatchDefault, InOrderStopsAtTheFirstFailureAndSkipsEmptyBatches) {
  Scripted s;
  EXPECT_EQ(*run(s.embed_batch({"a", "bcd"})), (std::vector<Embedding>{{1.0f}, {3.0f}}));
  s.seen.clear();
  auto r = run(s.embed_batch({"ok", "bad", "never"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "inference call failed: cannot embed bad");
  EXPECT_EQ(s.seen, (std::vector<std::string>{"ok", "bad"}));
  s.seen.clear();
  // An empty batch is a success with an empty list, reached without any call to embed.
  EXPECT_TRUE(run(s.embed_batch({}))->empty());
  EXPECT_TRUE(s.seen.empty());
}

TEST(EmbedBatchDefault, MockBatchEqualsSingleEmbeds) {
  auto e = mock(4);
  auto batch = *run(e->embed_batch({"x", "y"}));
  EXPECT_EQ(batch, (std::vector<Embedding>{*run(e->embed("x")), *run(e->embed("y"))}));
}

}  // namespace
}  // namespace kelvo::embed
