#pragma once
// The harness never talks to an agent SDK itself: it talks to a backend, which starts
// one-shot runs and opens live sessions, and to the sessions a backend opens. Both report
// failures as AgentSdkError, whose texts reach Python unchanged inside the harness's error.
//
// Contract every backend keeps: a run's stream delivers the messages of one query in order
// and ends after them; a session's send hands over a prompt and its stream returns the
// messages answering it. Sessions take calls from several tasks at once and guard their own
// state.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "agent_sdk_core/error.hpp"
#include "agent_sdk_core/message.hpp"
#include "agent_sdk_core/options.hpp"
#include "runtime/task.hpp"

namespace kelvo::agent_sdk {

// One item of a message stream: a message, or the error that ends it.
using StreamItem = SdkResult<AgentSdkMessage>;

// An asynchronous sequence of messages; dropping it stops delivery.
class AgentSdkMessageStream {
 public:
  virtual ~AgentSdkMessageStream() = default;
  // The next item, or nothing once the backend has nothing more to deliver.
  virtual Task<std::optional<StreamItem>> next() = 0;
};
using MessageStreamPtr = std::unique_ptr<AgentSdkMessageStream>;

// A stream over items already in hand.
class FixedMessageStream final : public AgentSdkMessageStream {
 public:
  explicit FixedMessageStream(std::deque<StreamItem> items) : items_(std::move(items)) {}
  Task<std::optional<StreamItem>> next() override;

 private:
  std::deque<StreamItem> items_;
};

class AgentSdkBackendSession {
 public:
  virtual ~AgentSdkBackendSession() = default;
  // Owned by the session and kept for its whole life.
  virtual const std::string& session_id() const = 0;
  virtual Task<SdkResult<void>> send(std::string prompt) = 0;
  virtual Task<SdkResult<MessageStreamPtr>> stream() = 0;
  virtual Task<SdkResult<void>> interrupt() = 0;
  virtual Task<SdkResult<void>> set_mode(std::string mode) = 0;
  virtual Task<SdkResult<void>> set_model(std::string model) = 0;
  virtual Task<SdkResult<void>> close() = 0;
};

class AgentSdkBackend {
 public:
  virtual ~AgentSdkBackend() = default;
  // "mock", "python".
  virtual std::string_view name() const = 0;
  virtual Task<bool> is_ready() = 0;
  virtual Task<SdkResult<MessageStreamPtr>> run(QueryRequest request) = 0;
  virtual Task<SdkResult<std::unique_ptr<AgentSdkBackendSession>>> open_session(SessionSpec spec) = 0;
};

}  // namespace kelvo::agent_sdk
