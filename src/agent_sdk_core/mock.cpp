/*
 * Builds the mock's canned answer and serves it through the backend and session interfaces. A
 * one-shot run and a session's stream both call mock_messages, which prepares the whole answer up
 * front, and wrap the deque in a FixedMessageStream that hands out one item per next(). Between
 * calls a session changes nothing but its last prompt: send() stores it and stream() copies it,
 * both under the mutex. A second stream() without a new send() therefore answers the same prompt
 * again.
 */
#include "agent_sdk_core/mock.hpp"

#include "core/uuid.hpp"

namespace kelvo::agent_sdk {

namespace {
// Reported inside the messages; it differs from the "agent-sess-" id that a session returns from
// session_id().
const char kMockSession[] = "mock-session";
}

std::deque<StreamItem> mock_messages(const std::string& prompt, const MockSettings& settings,
                                     const AgentSdkOptions& options) {
  const std::string reply = settings.reply ? *settings.reply : "[mock] " + prompt;
  SystemMessage system;
  system.subtype = "init";
  system.session_id = kMockSession;
  system.model = options.model;
  system.tools = options.allowed_tools;
  for (const auto& [name, server] : options.mcp_servers) system.mcp_servers.push_back(name);

  AssistantMessage assistant;
  // reply is copied here because the result message below uses it again.
  assistant.blocks.push_back(TextBlock{reply});
  if (settings.tool) {
    // Both blocks carry the same id, which is what ties the result to its call.
    assistant.blocks.push_back(ToolUseBlock{"mock-tool-1", *settings.tool, json::Value::object()});
    assistant.blocks.push_back(ToolResultBlock{"mock-tool-1", json::Value("ok"), false});
  }

  ResultSummary result;
  result.subtype = "success";
  result.result = reply;
  result.session_id = kMockSession;
  result.num_turns = 1;
  result.duration_ms = 0;
  result.cost_usd = 0.0;
  result.usage.input_tokens = 1;
  result.usage.output_tokens = 1;

  std::deque<StreamItem> out;
  out.emplace_back(AgentSdkMessage(std::move(system)));
  out.emplace_back(AgentSdkMessage(std::move(assistant)));
  out.emplace_back(AgentSdkMessage(std::move(result)));
  return out;
}

Task<std::optional<StreamItem>> FixedMessageStream::next() {
  // Stays true once the items are used up, so further calls keep returning nullopt.
  if (items_.empty()) co_return std::nullopt;
  std::optional<StreamItem> item(std::move(items_.front()));
  items_.pop_front();
  co_return item;
}

Task<bool> MockAgentSdkBackend::is_ready() { co_return true; }

Task<SdkResult<MessageStreamPtr>> MockAgentSdkBackend::run(QueryRequest request) {
  MessageStreamPtr stream = std::make_unique<FixedMessageStream>(mock_messages(request.prompt, settings_, request.options));
  co_return stream;
}

Task<SdkResult<std::unique_ptr<AgentSdkBackendSession>>> MockAgentSdkBackend::open_session(SessionSpec spec) {
  // Without an initial prompt the session starts from "", so a stream() before any send() replies
  // "[mock] " unless a fixed reply is set.
  std::unique_ptr<AgentSdkBackendSession> session = std::make_unique<MockAgentSdkSession>(
      uuid::prefixed_id("agent-sess-"), settings_, std::move(spec.options), spec.initial_prompt.value_or(""));
  co_return session;
}

Task<SdkResult<void>> MockAgentSdkSession::send(std::string prompt) {
  {
    std::lock_guard lock(mutex_);
    last_prompt_ = std::move(prompt);
  }
  co_return SdkResult<void>();
}

Task<SdkResult<MessageStreamPtr>> MockAgentSdkSession::stream() {
  std::string prompt;
  {
    // The prompt is copied so that the lock is released before the messages are built; a later
    // send() does not alter a stream already handed out.
    std::lock_guard lock(mutex_);
    prompt = last_prompt_;
  }
  MessageStreamPtr stream = std::make_unique<FixedMessageStream>(mock_messages(prompt, settings_, options_));
  co_return stream;
}

Task<SdkResult<void>> MockAgentSdkSession::interrupt() { co_return SdkResult<void>(); }
Task<SdkResult<void>> MockAgentSdkSession::set_mode(std::string) { co_return SdkResult<void>(); }
Task<SdkResult<void>> MockAgentSdkSession::set_model(std::string) { co_return SdkResult<void>(); }
Task<SdkResult<void>> MockAgentSdkSession::close() { co_return SdkResult<void>(); }

}  // namespace kelvo::agent_sdk
