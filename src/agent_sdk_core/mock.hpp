#pragma once
// The built-in backend: it answers every prompt at once with the same three messages (system,
// assistant, result), so the whole harness runs without any SDK.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_sdk_core/backend.hpp"

namespace kelvo::agent_sdk {

struct MockSettings {
  std::optional<std::string> reply;  // unset: "[mock] " and the prompt
  std::optional<std::string> tool;   // set: a pretended call of this tool
};

// The three messages answering `prompt` under `options`: system (init, "mock-session",
// the options' model, allowed tools and MCP server names), assistant (the reply text, and a
// tool use and its result when `tool` is set), result (success, 1 turn, cost 0, usage 1/1).
std::deque<StreamItem> mock_messages(const std::string& prompt, const MockSettings& settings,
                                     const AgentSdkOptions& options);

class MockAgentSdkBackend final : public AgentSdkBackend {
 public:
  explicit MockAgentSdkBackend(MockSettings settings = {}) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "mock"; }
  Task<bool> is_ready() override;
  Task<SdkResult<MessageStreamPtr>> run(QueryRequest request) override;
  // "agent-sess-" and a fresh UUID; the last prompt starts as the initial prompt.
  Task<SdkResult<std::unique_ptr<AgentSdkBackendSession>>> open_session(SessionSpec spec) override;

 private:
  const MockSettings settings_;
};

class MockAgentSdkSession final : public AgentSdkBackendSession {
 public:
  MockAgentSdkSession(std::string id, MockSettings settings, AgentSdkOptions options, std::string last_prompt)
      : id_(std::move(id)), settings_(std::move(settings)), options_(std::move(options)),
        last_prompt_(std::move(last_prompt)) {}

  const std::string& session_id() const override { return id_; }
  Task<SdkResult<void>> send(std::string prompt) override;
  // The mock messages for the last prompt sent, as it stood at this call.
  Task<SdkResult<MessageStreamPtr>> stream() override;
  // These do nothing: a model set here appears in no later message, and a closed mock
  // session keeps answering.
  Task<SdkResult<void>> interrupt() override;
  Task<SdkResult<void>> set_mode(std::string mode) override;
  Task<SdkResult<void>> set_model(std::string model) override;
  Task<SdkResult<void>> close() override;

 private:
  const std::string id_;
  const MockSettings settings_;
  const AgentSdkOptions options_;
  std::mutex mutex_;
  std::string last_prompt_;
};

}  // namespace kelvo::agent_sdk
