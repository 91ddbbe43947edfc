/*
 * Covers token counting, finish reason names and the empty state of a turn result. Counters are
 * 32-bit and wrap on overflow instead of saturating or failing, both in totals and in addition.
 * Finish reasons must convert to names and back at fixed ordinals.
 */
#include "core/usage.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "core/turn.hpp"

namespace kelvo {
namespace {

TEST(TokenUsage, TotalCountsInputAndOutputOnly) {
  // 3 + 4 = 7: the reasoning and cached counts, 100 and 50, are left out.
  EXPECT_EQ((TokenUsage{3, 4, 100, 50}.total_tokens()), 7u);
  EXPECT_EQ(TokenUsage{}.total_tokens(), 0u);
  EXPECT_EQ((TokenUsage{UINT32_MAX, 2, 0, 0}.total_tokens()), 1u);  // 32-bit wrap-around
}

TEST(TokenUsage, AdditionIsFieldByFieldAndWraps) {
  const TokenUsage a{1, 2, 3, UINT32_MAX};
  const TokenUsage b{10, 20, 30, 2};
  // The last field wraps: UINT32_MAX + 2 gives 1, without carrying into its neighbours.
  EXPECT_EQ(a + b, (TokenUsage{11, 22, 33, 1}));
  // Starts at zero in all fields, which makes the accumulated sum comparable with a + b.
  TokenUsage sum;
  sum += a;
  sum += b;
  EXPECT_EQ(sum, a + b);
}

TEST(TokenUsage, DebugText) {
  EXPECT_EQ((TokenUsage{1, 2, 0, 0}.debug()),
            "TokenUsage { input_tokens: 1, output_tokens: 2, reasoning_tokens: 0, cached_tokens: 0 }");
}

TEST(FinishReason, NamesRoundTripInOrdinalOrder) {
  const FinishReason all[] = {FinishReason::Stop, FinishReason::Length, FinishReason::ToolCalls,
                              FinishReason::ContentFilter, FinishReason::Error};
  const char* names[] = {"stop", "length", "tool_calls", "content_filter", "error"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<int>(all[i]), i);
    EXPECT_EQ(finish_reason_name(all[i]), names[i]);
    EXPECT_EQ(parse_finish_reason(names[i]), all[i]);
  }
}

TEST(FinishReason, ParsingIsExact) {
  // No trimming, case folding or prefix matching: "tool_call" without the final s is unknown.
  for (const char* name : {"STOP", "Stop", "", "tool_call", " stop", "stop "}) {
    EXPECT_FALSE(parse_finish_reason(name).has_value()) << name;
  }
}

TEST(TurnResult, StartsEmpty) {
  const TurnResult r;
  EXPECT_TRUE(r.text.empty());
  EXPECT_EQ(r.usage, TokenUsage{});
  // No finish reason is a state of its own, distinct from Stop, whose ordinal is 0.
  EXPECT_FALSE(r.finish_reason.has_value());
  EXPECT_TRUE(r.tool_calls.empty());
}

}  // namespace
}  // namespace kelvo
