// Runs: one self-contained query, its messages published as events, the result's summary
// returned, under the harness-wide money ceiling.
#include <boost/asio/this_coro.hpp>

#include "agent_sdk_harness/harness.hpp"
#include "agent_sdk_harness/workspace_guard.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::agent_sdk {

namespace {
constexpr const char kLogTarget[] = "kelvo_agents_agent_sdk_harness::harness";
}  // namespace

// An unset cwd passes. The directory test may block on the file system, so it goes through
// run_blocking with its own copy of the path.
Task<HarnessResult<void>> detail::check_workdir(const AgentSdkOptions& options) {
  if (!options.cwd) co_return HarnessResult<void>();
  auto check = [cwd = *options.cwd] { return file::is_directory(cwd); };
  if (co_await runtime::run_blocking(std::move(check))) co_return HarnessResult<void>();
  co_return AgentSdkHarnessError::workdir_missing(options.cwd->string());
}

Task<HarnessResult<void>> detail::open_workspace(AgentSdkHarness& harness, AgentSdkOptions& options,
                                                 WorkspaceGuard& guard) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<sandbox::SandboxHarness> sandbox = harness.sandbox();
  auto lease = co_await harness.create_workspace(options);
  if (!lease) co_return lease.error();
  // The guard belongs to the caller, so the workspace outlives this coroutine. With no lease, as
  // when sandbox workspaces are disabled, the guard is left unfilled.
  if (*lease) guard.hold(std::move(sandbox), std::move(**lease), executor);
  co_return HarnessResult<void>();
}

Task<HarnessResult<ResultSummary>> AgentSdkHarness::run(QueryRequest request) {
  AgentSdkOptions& options = request.options;
  // Checked first, so a bad cwd fails before a workspace is made or an event is published.
  if (auto ok = co_await detail::check_workdir(options); !ok) co_return ok.error();
  apply_defaults(options);
  if (!request.max_cost_usd) request.max_cost_usd = spec_.default_max_cost_usd;
  WorkspaceGuard workspace;
  if (auto ok = co_await detail::open_workspace(*this, options, workspace); !ok) co_return ok.error();

  const std::string run_id = uuid::prefixed_id("agent-run-");
  log::info(kLogTarget, "agent-sdk run starting", "run_id", run_id, "model", options.model.value_or(""));
  // Sent before the backend is asked, so subscribers see a start even for a run the backend then
  // refuses.
  events_.send(AgentSdkEvent{events::RunStarted{run_id, options.model, std::nullopt}});

  // Computed now because request is moved into the backend below; options refers into it and must
  // not be read after that either.
  const std::optional<std::uint64_t> ceiling =
      request.max_cost_usd ? std::optional<std::uint64_t>(micro_usd(*request.max_cost_usd)) : std::nullopt;
  // This default stands if the stream ends without ever giving a summary.
  HarnessResult<ResultSummary> outcome = AgentSdkHarnessError::stream_closed();
  {
    auto stream = co_await backend_->run(std::move(request));
    if (!stream) {
      outcome = AgentSdkHarnessError::sdk(std::move(stream.error()));
    } else {
      std::optional<ResultSummary> held;
      for (;;) {
        std::optional<StreamItem> item = co_await (*stream)->next();
        if (!item) {
          if (held) outcome = std::move(*held);
          break;
        }
        if (!*item) {
          outcome = AgentSdkHarnessError::sdk(std::move(item->error()));
          break;
        }
        // A summary is held rather than returned at once: the stream is read to its end, a later
        // summary replaces an earlier one, and a later stream error discards it.
        if (auto summary = publish_message_events(std::move(**item), label_, events_, bus_, usage_)) held = std::move(summary);
        // The comparison is strict: with a ceiling of 500 a total of 500 goes on and 501 stops.
        // Spending by other runs and sessions counts too, and the check also follows the result
        // message, so a run that already has its summary can still end as budget exhausted.
        if (ceiling && usage_.total_cost_micro_usd() > *ceiling) {
          events::RunFinished stop{AgentSdkFinishReason::BudgetExhausted, std::nullopt, std::nullopt};
          if (held) {
            stop.session_id = held->session_id;
            stop.result_text = held->result;
          }
          events_.send(AgentSdkEvent{std::move(stop)});
          outcome = AgentSdkHarnessError::budget("money");
          break;
        }
      }
    }
  }  // the stream goes here, before the workspace
  // Success, backend failure and a spent budget all leave the loop by break or fall through to
  // here, so this one release serves them all.
  co_await workspace.release();
  co_return outcome;
}

}  // namespace kelvo::agent_sdk
