// The suite runner's responder over a running host: each case's output is the preview reply
// of the agent, spawned on the first case when it is not running yet and left running after.
#include <memory>
#include <optional>
#include <utility>

#include "py/frame/error.hpp"
#include "py/host_frame.hpp"
#include "py/host_life.hpp"
#include "py/host_runtime_classes.hpp"

namespace kelvo::py {
namespace {

struct PreviewOutcome {
  std::optional<host::HostError> spawn_error;
  std::optional<host::Result<std::string>> reply;
};

Task<PreviewOutcome> preview_case(std::shared_ptr<host::HostRuntime> runtime, std::string agent_id,
                                  std::string input) {
  auto spawning = runtime->spawn_agent(std::move(agent_id));
  auto handle = co_await std::move(spawning);
  if (!handle) co_return PreviewOutcome{std::move(handle.error()), std::nullopt};
  auto previewing = handle->preview(std::move(input));
  auto reply = co_await std::move(previewing);
  co_return PreviewOutcome{std::nullopt, std::move(reply)};
}

class RuntimeResponder final : public SuiteResponder {
 public:
  RuntimeResponder(std::shared_ptr<host::HostRuntime> runtime, std::string agent_id)
      : runtime_(std::move(runtime)), agent_id_(std::move(agent_id)) {}

  std::string respond(const std::string& input) override {
    PreviewOutcome outcome = block_on_host(preview_case(runtime_, agent_id_, input));
    // An agent that cannot be loaded ends the run as the host failure it is.
    if (outcome.spawn_error) host_error_to_py(*outcome.spawn_error);
    if (!*outcome.reply) return "ERROR: " + outcome.reply->error().to_string();
    return std::move(**outcome.reply);
  }

 private:
  std::shared_ptr<host::HostRuntime> runtime_;
  std::string agent_id_;
};

}  // namespace

std::unique_ptr<SuiteResponder> runtime_suite_responder(const Args& a, std::size_t i, std::string agent_id) {
  std::shared_ptr<host::HostRuntime> runtime;
  try {
    runtime = value_of<HostRuntimeHandle>(a[i]).runtime;
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
  return std::make_unique<RuntimeResponder>(std::move(runtime), std::move(agent_id));
}

}  // namespace kelvo::py
