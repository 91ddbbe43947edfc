#include "channel_harness/outbound.hpp"

#include <algorithm>
#include <cstdint>

#include "channel_core/stored_message.hpp"
#include "channel_harness/state.hpp"
#include "core/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace kelvo::channel_harness {

namespace {

using namespace channel_core;

constexpr const char* kLogTarget = "kelvo_agents_channel_harness::outbound";

OutboundReply now_receipt(std::string provider_msg_id) {
  return SendReceipt{std::move(provider_msg_id), std::chrono::system_clock::now()};
}

// Everything up to the outcome of one request; the caller delivers it.
Task<OutboundReply> carry_out(HarnessState& state, ChannelProvider& provider, const std::string& channel_id,
                              const OutboundRequest& request) {
  auto earlier = co_await state.store->find_by_idempotency_key(request.thread_id, request.idempotency_key);
  if (!earlier) co_return earlier.error();
  // Sent before under this key: answered again without sending, storing or publishing.
  if (*earlier) co_return now_receipt(std::move(**earlier));

  auto summary = co_await state.store->get_channel(channel_id);
  if (!summary) co_return summary.error();
  if (*summary) {
    auto supported = ensure_content_supported(request.content, (*summary)->capabilities);
    if (!supported) co_return supported.error();
  }

  OutboundReply receipt = co_await send_with_retry(provider, request);
  if (!receipt) co_return receipt;

  StoredMessage record = StoredMessage::create(request.thread_id, MessageDirection::Outbound, request.content,
                                               receipt->provider_msg_id, request.idempotency_key);
  std::string record_id = record.id;
  auto stored = co_await state.store->append_message(std::move(record));
  // The provider has delivered the message, but without a record the send counts as failed.
  if (!stored) co_return stored.error();
  state.emit(events::MessageSent{request.thread_id, std::move(record_id), receipt->provider_msg_id});
  co_return receipt;
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  const float doubled = static_cast<float>(current.count()) * 2.0f;
  const auto ms = static_cast<std::int64_t>(doubled);
  return std::min(std::chrono::milliseconds(ms), kMaxBackoff);
}

Task<OutboundReply> send_with_retry(ChannelProvider& provider, const OutboundRequest& request) {
  ChannelError last;
  std::chrono::milliseconds backoff = kFirstBackoff;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    // The provider takes the message by value: a fresh copy for every attempt.
    OutboundMessage message{request.channel_id, request.thread_id, request.peer, request.idempotency_key,
                            request.in_reply_to, request.content};
    Task<OutboundReply> sending = provider.send(std::move(message));
    OutboundReply r = co_await std::move(sending);
    if (r) co_return r;
    last = r.error();
    if (attempt + 1 < kSendAttempts) {
      co_await runtime::sleep(backoff);
      backoff = next_backoff(backoff);
    }
  }
  co_return last;
}

Task<void> run_outbound_worker(std::shared_ptr<HarnessState> state, ProviderPtr provider, std::string channel_id,
                               OutboundReceiver queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;  // closed and drained
    OutboundRequest request = std::move(*next);
    OutboundReply outcome = co_await carry_out(*state, *provider, channel_id, request);
    if (request.reply) {
      // A caller that stopped waiting loses its answer; nothing else is to be done.
      (void)request.reply->send(std::move(outcome));
    } else if (!outcome) {
      const std::string reason = outcome.error().display();
      log::warn(kLogTarget, "outbound failed", "channel", channel_id, "error", reason);
      state->emit(events::Error{reason, std::nullopt, std::nullopt});
    }
  }
}

runtime::JoinHandle<void> spawn_outbound_worker(std::shared_ptr<HarnessState> state, ProviderPtr provider,
                                                std::string channel_id, OutboundReceiver queue) {
  auto executor = state->executor;
  Task<void> body = run_outbound_worker(std::move(state), std::move(provider), std::move(channel_id), std::move(queue));
  // The worker never calls into Python: it carries no caller's values.
  return runtime::spawn_with_locals(executor, runtime::TaskLocals(), std::move(body));
}

}  // namespace kelvo::channel_harness
