/*
 * Pins down the exact outward forms of the channel layer's plain types: JSON text, error display
 * text, the default webhook answers of a provider and the thread id format. JSON is mostly
 * compared as dumped text, so a renamed, added or reordered key fails a test. Nothing here needs a
 * runtime, since the webhook methods return their results directly and the provider's coroutines
 * are not run.
 */
#include "channel_core/channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_core/error.hpp"
#include "channel_core/provider.hpp"

namespace kelvo::channel_core {
namespace {

// A custom kind is wrapped in an object, which keeps it distinct from a built-in one even if the
// names match: custom "signal" does not dump as "signal".
TEST(ChannelKind, JsonFormIsTheSnakeCaseNameOrACustomObject) {
  const std::vector<std::pair<ChannelKind, std::string>> cases = {
      {ChannelKind::whats_app(), R"("whats_app")"}, {ChannelKind::signal(), R"("signal")"},
      {ChannelKind::discord(), R"("discord")"},     {ChannelKind::memory(), R"("memory")"},
      {ChannelKind::custom("sms"), R"({"custom":"sms"})"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(json::dump(kind.to_json()), text);
}

TEST(ChannelSummary, JsonFormHasADescriptionOnlyWhenSet) {
  ChannelSummary s;
  s.id = "c1";
  s.kind = ChannelKind::memory();
  // A null config is still written, as "config":null, unlike an unset description, whose key is
  // left out.
  s.config = nullptr;
  s.capabilities = Capabilities::text_only();
  // Comparing the whole text also proves that the description key is absent, which a lookup of
  // single keys would not.
  EXPECT_EQ(json::dump(s.to_json()),
            R"({"capabilities":{"attachments":false,"reactions":false,"text":true,"threads_native":false,)"
            R"("typing":false,"voice":false},"config":null,"id":"c1","kind":"memory"})");
  // The same object is reused with the description set, a custom kind and a config object, to show
  // that both nested values keep their own JSON form.
  s.description = "front desk";
  s.kind = ChannelKind::custom("sms");
  s.config = json::Value{{"number", "+1"}};
  json::Value v = s.to_json();
  EXPECT_EQ(v["description"], "front desk");
  EXPECT_EQ(json::dump(v["kind"]), R"({"custom":"sms"})");
  EXPECT_EQ(json::dump(v["config"]), R"({"number":"+1"})");
}

// Most variants put a fixed prefix before their detail. The wrapped agent error does not, so an
// agent's internal error reads just like the channel's own, and the text alone cannot tell the two
// apart.
TEST(ChannelError, EveryVariantHasItsDisplayText) {
  const std::vector<std::pair<ChannelError, std::string>> cases = {
      {ChannelError::unknown_channel("c"), "unknown channel: c"},
      {ChannelError::unknown_thread("c#p"), "unknown thread: c#p"},
      {ChannelError::duplicate_channel("c"), "duplicate channel: c"},
      {ChannelError::provider("boom"), "provider error: boom"},
      {ChannelError::webhook_verification("sig"), "webhook verification failed: sig"},
      {ChannelError::webhook_parse("body"), "webhook parse failed: body"},
      {ChannelError::capability_disabled("text"), "capability disabled on this channel: text"},
      {ChannelError::unsupported("verify_webhook"), "unsupported operation for this provider: verify_webhook"},
      {ChannelError::config("bad"), "config error: bad"},
      {ChannelError::store("down"), "store error: down"},
      {ChannelError::transport("memory inbox closed"), "transport error: memory inbox closed"},
      {ChannelError::serialization(json::ParseError("expected value", 1, 1)),
       "serialization error: expected value at line 1 column 1"},
      // An agent error keeps its own text, with no channel prefix.
      {ChannelError::agent(AgentError::budget("tokens")), "budget exceeded: tokens"},
      {ChannelError::agent(AgentError::internal("x")), "internal: x"},
      {ChannelError::internal("bug"), "internal: bug"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// A provider that keeps the webhook defaults.
class BareProvider final : public ChannelProvider {
 public:
  ChannelKind kind() const override { return ChannelKind::custom("bare"); }
  Capabilities capabilities() const override { return {}; }
  // The webhook test calls none of the three coroutine methods, so their error does not reach an
  // assertion.
  Task<ChannelResult<ProviderRun>> start(InboundSink) override { co_return ChannelError::internal("unused"); }
  Task<ChannelResult<SendReceipt>> send(OutboundMessage) override { co_return ChannelError::internal("unused"); }
  Task<ChannelResult<std::vector<std::uint8_t>>> fetch_media(std::string) override {
    co_return ChannelError::internal("unused");
  }
};

TEST(ChannelProvider, WebhookDefaultsRefuseEveryCall) {
  BareProvider p;
  WebhookRequest request{"POST", "/hook", {{"x-signature", "abc"}}, "{}"};
  // Asked twice to show that a refusal leaves nothing behind that changes the next answer.
  for (int i = 0; i < 2; ++i) {
    auto verified = p.verify_webhook(request);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(), "unsupported operation for this provider: verify_webhook");
  }
  // The error carries the name of the refused method, so a caller can tell a missing parser from a
  // missing verifier.
  auto parsed = p.parse_webhook(request);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(), "unsupported operation for this provider: parse_webhook");
}

// Since "#" is not escaped, "mem" with "a#b" gives the same id as "mem#a" with "b". An id
// therefore cannot be split back into its parts without knowing the channel id, and empty parts
// still leave the separator.
TEST(ThreadId, IsChannelHashPeerWithNothingEscaped) {
  EXPECT_EQ(thread_id_for("mem", "alice"), "mem#alice");
  EXPECT_EQ(thread_id_for("mem", "a#b"), "mem#a#b");
  EXPECT_EQ(thread_id_for("", ""), "#");
}

}  // namespace
}  // namespace kelvo::channel_core
