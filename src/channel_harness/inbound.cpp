/*
 * Carries each inbound message from the queue to an answer. run_inbound_loop awaits handle_inbound
 * for one message before taking the next, and handle_inbound checks for a duplicate, gets the
 * thread, writes the message to history and store, lets run_turn call the target and passes any
 * reply to queue_reply. The thread record is shared through the state's map, so its lock is taken
 * in short blocks that end before the next co_await. Failures take two paths: run_turn and a
 * closed outbound queue emit their own Error event and count as handled, while returned errors go
 * up to the loop.
 */
#include "channel_harness/inbound.hpp"

// g++ 12 pairs the coroutine frame's class-specific operator delete with the aligned_alloc
// inside Asio's class-specific operator new once it inlines both into a large frame, and warns
// of a mismatch that is not there (both are Asio's own pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "channel_core/stored_message.hpp"
#include "channel_harness/state.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace kelvo::channel_harness {

namespace {

using namespace channel_core;

constexpr const char* kLogTarget = "kelvo_agents_channel_harness::inbound";

// The existing live thread, one made with the default target, or UnknownThread.
Task<ChannelResult<std::shared_ptr<SharedThread>>> thread_for(HarnessState& state, const InboundMessage& message,
                                                             const std::string& thread_id) {
  if (auto found = state.threads.find(thread_id)) co_return std::move(*found);
  if (!state.default_target) co_return ChannelError::unknown_thread(thread_id);
  ChannelThread record = ChannelThread::create(message.channel_id, message.peer, *state.default_target);
  record.history_limit = state.history_limit;
  // The shared thread gets a copy of the record, because the original is moved into the store
  // below.
  auto shared = std::make_shared<SharedThread>(record);
  state.threads.insert(thread_id, shared);
  auto put = co_await state.store->put_thread(std::move(record));
  if (!put) co_return put.error();
  state.emit(events::ThreadOpened{thread_id, message.channel_id, message.peer});
  co_return shared;
}

// The target's reply, or nothing; a failing turn is reported and gives no reply.
Task<std::optional<MessageContent>> run_turn(HarnessState& state, const ThreadTarget& target,
                                             const InboundMessage& message, const SharedThread& thread,
                                             const std::string& thread_id, const std::string& message_id) {
  auto report = [&](std::string reason) { state.emit(events::Error{std::move(reason), thread_id, message_id}); };
  // A plain callable gets the message as its JSON input. A harness target gets it through its
  // adapter first and is then called with null, since apply has already taken the message in.
  if (!target.is_harness()) {
    json::Value input = build_callable_input(message, thread);
    Task<Result<json::Value>> call = target.callable->call(std::move(input), turn_context());
    Result<json::Value> output = co_await std::move(call);
    if (!output) {
      report(output.error().display());
      co_return std::nullopt;
    }
    co_return reply_from_output(*output);
  }
  Task<ChannelResult<void>> applying = target.adapter->apply(message);
  ChannelResult<void> applied = co_await std::move(applying);
  if (!applied) {
    report(fmt::format("adapter.apply: {}", applied.error().display()));
    co_return std::nullopt;
  }
  // An applied message may need no answer. The callable is then not called at all, and the turn
  // ends without a reply and without an error.
  if (!target.adapter->wants_reply()) co_return std::nullopt;
  Task<Result<json::Value>> call = target.callable->call(json::Value(nullptr), turn_context());
  Result<json::Value> output = co_await std::move(call);
  if (!output) {
    report(output.error().display());
    co_return std::nullopt;
  }
  co_return target.adapter->reply_content(*output);
}

// Appends the reply to the history and hands it to the channel's outbound queue.
Task<ChannelResult<void>> queue_reply(HarnessState& state, const InboundMessage& message, SharedThread& thread,
                                      const std::string& thread_id, const std::string& message_id,
                                      MessageContent reply) {
  {
    // The block releases the lock before the send below can suspend; a mutex held across a wait
    // could block other users of the thread and be unlocked from the wrong OS thread.
    std::unique_lock lock(thread.lock);
    thread.thread.push_assistant(reply);
  }
  std::optional<OutboundSender> sender;
  {
    // Only the sender outlives this block; the entry pointer is let go before the wait. The lookup
    // can fail if the channel left the map during the turn, and the reply is then already in the
    // history.
    auto entry = state.channels.find(message.channel_id);
    if (!entry) co_return ChannelError::unknown_channel(message.channel_id);
    sender = (*entry)->outbound_sender();
  }
  // The empty first field means that no caller waits, so the outbound worker reports a failed send
  // as an event. The fresh uuid gives each queued reply its own idempotency key, even for the same
  // message id.
  OutboundRequest request{std::nullopt,
                          message.channel_id,
                          thread_id,
                          message.peer,
                          fmt::format("turn-{}-{}", message_id, uuid::new_v4()),
                          message.provider_msg_id,
                          std::move(reply)};
  bool queued = false;
  // A stopped entry yields no sender. That and a failed send both leave queued false and end in
  // one Error event; the function still returns success, so the loop does not report the same
  // failure again.
  if (sender) {
    Task<boost::system::result<void>> sending = sender->send(std::move(request));
    queued = static_cast<bool>(co_await std::move(sending));
    // This copy would keep the queue open, and with it the worker waiting, for as long as it
    // lived.
    sender.reset();
  }
  if (!queued) state.emit(events::Error{"outbound queue closed", thread_id, message_id});
  co_return ChannelResult<void>();
}

}  // namespace

callable::CallContext turn_context() {
  callable::CallContext ctx;
  ctx.tokens = TokenBudget(64'000);
  ctx.time = TimeBudget(120'000);
  ctx.money = MoneyBudget::from_micro(1'000'000);
  ctx.iterations = IterationBudget(16);
  return ctx;
}

json::Value build_callable_input(const InboundMessage& message, const SharedThread& thread) {
  json::Value thread_info = json::Value::object();
  json::Value channel = json::Value::object();
  {
    // The caller must not hold the thread's lock, since it is not recursive. Id, length and
    // channel are read under one lock and so belong together.
    std::shared_lock lock(thread.lock);
    thread_info["id"] = thread.thread.id;
    thread_info["history_len"] = thread.thread.history.size();
    channel["id"] = thread.thread.channel;
  }
  channel["peer"] = message.peer;
  json::Value input = json::Value::object();
  input["user"] = message.content.as_text();
  input["content"] = message.content.to_json();
  input["thread"] = std::move(thread_info);
  input["channel"] = std::move(channel);
  input["provider_msg_id"] = message.provider_msg_id;
  return input;
}

std::optional<MessageContent> non_empty_reply(MessageContent content) {
  // An attachment passes even with empty text. For other kinds only an empty string is dropped: a
  // single space still counts as a reply.
  if (content.kind() != MessageContent::Kind::Attachment && content.as_text().empty()) return std::nullopt;
  return content;
}

std::optional<MessageContent> reply_from_output(const json::Value& output) {
  if (output.is_string()) return non_empty_reply(MessageContent::text(output.get<std::string>()));
  if (!output.is_object()) return std::nullopt;
  // The first usable key decides, even when it yields no reply: readable content with empty text
  // ends the search, and "text" is not tried.
  if (auto it = output.find("content"); it != output.end()) {
    // Content that does not read as a MessageContent is no error: the next keys are tried.
    if (auto content = MessageContent::from_json(*it)) return non_empty_reply(std::move(*content));
  }
  // A value that is not a string is passed over, an empty string is not: {"text": 5, "output":
  // "hi"} replies "hi", while {"text": "", "output": "hi"} gives no reply.
  for (const char* key : {"text", "output"}) {
    if (auto it = output.find(key); it != output.end() && it->is_string())
      return non_empty_reply(MessageContent::text(it->get<std::string>()));
  }
  return std::nullopt;
}

// State and message are taken by value, so the coroutine frame owns them across every wait. The
// helpers only get references into this frame, which is sound because each is awaited here before
// the frame ends.
Task<ChannelResult<void>> handle_inbound(std::shared_ptr<HarnessState> state, InboundMessage message) {
  // Asked before anything is written, so a repeated delivery adds no history, no stored record and
  // no turn. It counts as success.
  auto seen = co_await state->store->has_seen(message.channel_id, message.provider_msg_id);
  if (!seen) co_return seen.error();
  if (*seen) {
    state->emit(events::MessageDuplicate{message.thread_id, message.provider_msg_id});
    co_return ChannelResult<void>();
  }

  // Computed again: the message's own thread id only names the duplicate above.
  const std::string thread_id = thread_id_for(message.channel_id, message.peer);
  auto found = co_await thread_for(*state, message, thread_id);
  if (!found) co_return found.error();
  std::shared_ptr<SharedThread> thread = std::move(*found);

  {
    // The message must be in the history before the turn, because build_callable_input reports the
    // history's length with it included.
    std::unique_lock lock(thread->lock);
    thread->thread.push_user(message.content);
  }

  StoredMessage record =
      StoredMessage::create(thread_id, MessageDirection::Inbound, message.content, message.provider_msg_id, std::nullopt);
  // The id is copied out before the record is moved into the store; the events and the reply's
  // idempotency key need it later.
  const std::string message_id = record.id;
  auto appended = co_await state->store->append_message(std::move(record));
  if (!appended) co_return appended.error();
  state->emit(events::MessageReceived{thread_id, message_id, message.peer, message.content.summary()});

  ThreadTarget target;
  {
    // The target is copied so that the turn, which may take long, runs without the lock. A target
    // changed meanwhile takes effect with the next message.
    std::shared_lock lock(thread->lock);
    target = thread->thread.target;
  }
  state->emit(events::TurnStarted{thread_id, message_id});
  std::optional<MessageContent> reply = co_await run_turn(*state, target, message, *thread, thread_id, message_id);
  // Emitted for a failed turn too, after its Error event. A missing reply gives an empty summary,
  // so each TurnStarted is followed by a TurnCompleted once run_turn returns.
  state->emit(events::TurnCompleted{thread_id, message_id, reply ? reply->summary() : std::string()});
  if (!reply) co_return ChannelResult<void>();

  Task<ChannelResult<void>> queueing = queue_reply(*state, message, *thread, thread_id, message_id, std::move(*reply));
  co_return co_await std::move(queueing);
}

Task<void> run_inbound_loop(std::shared_ptr<HarnessState> state, runtime::mpsc::Receiver<InboundMessage> queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;
    // Awaited to its end before the next recv, so a slow turn holds back the messages of all
    // channels, and turns never overlap within this loop.
    Task<ChannelResult<void>> handling = handle_inbound(state, std::move(*next));
    ChannelResult<void> handled = co_await std::move(handling);
    if (!handled) {
      const std::string reason = handled.error().display();
      log::warn(kLogTarget, "inbound handling failed", "error", reason);
      // The thread and message ids stay inside handle_inbound, so this event has neither, unlike
      // the errors emitted during a turn.
      state->emit(events::Error{reason, std::nullopt, std::nullopt});
    }
  }
}

}  // namespace kelvo::channel_harness
