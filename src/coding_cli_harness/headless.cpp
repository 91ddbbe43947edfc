// Headless runs: the vendor CLI run to completion with piped output, every output line
// mapped to events that are folded into the run's record and sent on the harness broadcast.
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "coding_cli_core/workspace.hpp"
#include "coding_cli_harness/harness.hpp"
#include "core/file.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::coding_cli {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "kelvo_agents_coding_cli_harness::headless";

// What one run holds of its harness, so that it outlives the harness if need be.
struct RunContext {
  AdapterPtr adapter;
  std::shared_ptr<const Isolator> isolator;
  EventSender events;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<SessionStore> store;
};

// The run's accumulator: the record and the tool calls started and not yet finished.
struct RunState {
  SessionRecord record;
  std::unordered_map<std::string, ToolCallRecord> open_tool_calls;

  void absorb(const CliEvent& event) {
    if (auto* e = std::get_if<events::AssistantTextDelta>(&event)) {
      record.final_text += e->text;
    } else if (auto* e = std::get_if<events::ToolCallStarted>(&event)) {
      ToolCallRecord call{e->tool_call_id, e->name, e->input, std::nullopt, std::nullopt, utc_now(), std::nullopt};
      open_tool_calls.insert_or_assign(e->tool_call_id, std::move(call));
    } else if (auto* e = std::get_if<events::ToolCallFinished>(&event)) {
      auto it = open_tool_calls.find(e->tool_call_id);
      if (it != open_tool_calls.end()) {
        ToolCallRecord call = std::move(it->second);
        open_tool_calls.erase(it);
        call.output = e->output;
        call.error = e->error;
        call.finished_at = utc_now();
        record.tool_calls.push_back(std::move(call));
      } else {
        const Timestamp now = utc_now();
        record.tool_calls.push_back(ToolCallRecord{e->tool_call_id, "", json::Value(nullptr), e->output, e->error, now, now});
      }
    } else if (auto* e = std::get_if<events::Usage>(&event)) {
      record.usage.input_tokens += e->input_tokens;
      record.usage.output_tokens += e->output_tokens;
      if (e->cost_usd) record.usage.cost_usd = record.usage.cost_usd.value_or(0.0) + *e->cost_usd;
    } else if (auto* e = std::get_if<events::RunFinished>(&event)) {
      if (e->result_text && !e->result_text->empty()) record.final_text = *e->result_text;
    }
  }
};

events::Note note(std::string message) { return events::Note{std::move(message), {}}; }

// Turns the CLI's error output into notes; may go on after the run has returned.
Task<void> drain_stderr(ChunkReceiver stderr_rx, EventSender events) {
  for (;;) {
    auto receiving = stderr_rx.recv();
    auto line = co_await std::move(receiving);
    if (!line) break;
    std::string text;
    for (std::size_t i = 0; i < line->size();) {
      auto d = text::decode_utf8(*line, i);
      text::append_utf8(text, d.valid ? d.code_point : text::kReplacementChar);
      i += d.length;
    }
    events.send(note("stderr: " + std::string(text::trim_end(text))));
  }
}

// The lines of one output item: a line feed ends a line (a carriage return right before it
// goes too); a last piece without one is a line as well.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A run that ends early must not leave its record claiming it completed without an end: the
// record goes into the store again with its end, and with a reason that says it did not
// finish well (the one it already has when that is not Completed).
Task<void> put_unfinished(std::shared_ptr<SessionStore> store, SessionRecord record, CliFinishReason reason) {
  if (record.finish_reason == CliFinishReason::Completed) record.finish_reason = reason;
  record.ended_at = utc_now();
  auto putting = store->put(std::move(record));
  (void)co_await std::move(putting);
}

// Owns the CLI process while the run reads it. Should the run be dropped before it has
// waited for the process (its caller gave up on it), the process is killed and the stored
// record marked cancelled, by a task of their own since nothing can be awaited here.
class RunGuard {
 public:
  RunGuard(asio::any_io_executor ex, std::shared_ptr<SessionStore> store, const RunState& state)
      : ex_(std::move(ex)), store_(std::move(store)), state_(state) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (!armed_) return;
    runtime::spawn(ex_, abandon(std::move(process_), store_, state_.record)).detach();
  }

  void hold(ProcessPtr process) { process_ = std::move(process); }
  CliProcess& process() { return *process_; }
  // From here on the run sees to the process and the record itself.
  void disarm() { armed_ = false; }
  ProcessPtr release() {
    armed_ = false;
    return std::move(process_);
  }

 private:
  static Task<void> abandon(ProcessPtr process, std::shared_ptr<SessionStore> store, SessionRecord record) {
    if (process) {
      auto killing = process->kill();
      (void)co_await std::move(killing);
    }
    auto putting = put_unfinished(store, std::move(record), CliFinishReason::Cancelled);
    co_await std::move(putting);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<SessionStore> store_;
  const RunState& state_;
  ProcessPtr process_;
  bool armed_ = true;
};

void throw_if_aborted(const boost::system::error_code& code) {
  if (code == asio::error::operation_aborted) throw boost::system::system_error(code);
}

Task<CliResult<SessionRecord>> run(RunContext ctx, CliRequest request) {
  const VendorKind vendor = ctx.adapter->kind();
  const std::string run_id = uuid::prefixed_id("cli-run-");
  log::info(kLogTarget, "headless run starting", "run_id", run_id, "vendor", vendor.text());

  RunState state{SessionRecord::make(run_id, request.vendor), {}};
  {
    auto putting = ctx.store->put(state.record);
    auto put = co_await std::move(putting);
    if (!put) co_return put.error();
  }
  auto ex = co_await asio::this_coro::executor;
  RunGuard guard(ex, ctx.store, state);

  {
    auto projecting = ctx.adapter->project_workspace(request.project, request.workdir);
    auto projected = co_await std::move(projecting);
    if (!projected) {
      guard.disarm();
      auto marking = put_unfinished(ctx.store, state.record, CliFinishReason::ProcessError);
      co_await std::move(marking);
      co_return CodingCliError::vendor(projected.error());
    }
  }
  CliCommand command = ctx.adapter->headless_command(request, request.workdir);
  ctx.events.send(events::RunStarted{run_id, vendor, request.model, std::nullopt});

  SpawnOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  {
    auto spawning = ctx.isolator->spawn(std::move(command), options);
    auto spawned = co_await std::move(spawning);
    if (!spawned) {
      guard.disarm();
      auto marking = put_unfinished(ctx.store, state.record, CliFinishReason::ProcessError);
      co_await std::move(marking);
      co_return CodingCliError::isolator(spawned.error());
    }
    guard.hold(std::move(*spawned));
  }
  std::optional<ChunkReceiver> output = guard.process().take_output();
  if (std::optional<ChunkReceiver> errors = guard.process().take_stderr()) {
    // Started at once: a CLI whose error output filled its channel and pipe would stall.
    runtime::spawn(ex, drain_stderr(std::move(*errors), ctx.events)).detach();
  }
  std::unique_ptr<EventMapper> mapper = ctx.adapter->event_mapper();

  auto emit = [&](CliEvent event) {
    state.absorb(event);
    if (auto* finished = std::get_if<events::RunFinished>(&event)) state.record.finish_reason = finished->reason;
    ctx.events.send(std::move(event));
  };

  while (output) {
    auto receiving = output->recv();
    auto item = co_await std::move(receiving);
    if (!item) {
      throw_if_aborted(item.error());
      break;
    }
    if (ctx.cancel_flag->load()) {
      state.record.finish_reason = CliFinishReason::Cancelled;
      auto killing = guard.process().kill();
      (void)co_await std::move(killing);
      break;
    }
    const std::string_view text = text::is_valid_utf8(*item) ? std::string_view(*item) : std::string_view();
    for (std::string_view line : split_lines(text)) {
      auto mapped = mapper->map_line(line);
      if (mapped) {
        for (auto& event : *mapped) emit(std::move(event));
      } else {
        log::warn(kLogTarget, "parser failed on line; emitting Note", "error", mapped.error().to_string());
        emit(note("parse error: " + mapped.error().to_string()));
      }
    }
  }

  auto finished = mapper->finish();
  if (!finished) {
    guard.disarm();
    auto marking = put_unfinished(ctx.store, state.record, CliFinishReason::StreamError);
    co_await std::move(marking);
    co_return CodingCliError::parse(finished.error());
  }
  for (auto& event : *finished) emit(std::move(event));

  auto waiting = guard.process().wait();
  auto exited = co_await std::move(waiting);
  guard.disarm();
  if (!exited) {
    auto marking = put_unfinished(ctx.store, state.record, CliFinishReason::ProcessError);
    co_await std::move(marking);
    co_return CodingCliError::isolator(exited.error());
  }
  state.record.exit_code = exited->code;
  state.record.ended_at = utc_now();

  for (auto& [id, call] : state.open_tool_calls) {
    call.error = "tool call did not finish";
    call.finished_at = utc_now();
    state.record.tool_calls.push_back(std::move(call));
    ctx.events.send(note(fmt::format("tool {} never reported a result", id)));
  }
  state.open_tool_calls.clear();

  if (!exited->success && state.record.finish_reason == CliFinishReason::Completed)
    state.record.finish_reason = CliFinishReason::ProcessError;
  ctx.events.send(events::RunFinished{state.record.finish_reason, state.record.final_text});

  mapper.reset();
  output.reset();
  (void)guard.release();
  {
    EventSender released = std::move(ctx.events);
    auto flag = std::move(ctx.cancel_flag);
    auto isolator = std::move(ctx.isolator);
    auto adapter = std::move(ctx.adapter);
  }
  {
    auto putting = ctx.store->put(state.record);
    auto put = co_await std::move(putting);
    if (!put) co_return put.error();
  }
  co_return std::move(state.record);
}

Task<CliResult<SessionRecord>> fail(CodingCliError error) { co_return error; }

}  // namespace

Task<CliResult<SessionRecord>> CodingCliHarness::run_headless(CliRequest request) const {
  if (!file::is_directory(request.workdir)) return fail(CodingCliError::workdir_missing(path_text(request.workdir)));
  if (request.mode == CliMode::Interactive) {
    return fail(CodingCliError::invalid_request(
        "run() drives headless mode only; use start_interactive() for interactive runs"));
  }
  if (!request.model && config_.default_model) request.model = config_.default_model;
  AdapterPtr adapter = vendors_->get(request.vendor);
  if (!adapter) return fail(CodingCliError::unknown_vendor(request.vendor));
  if (auto* docker = std::get_if<DockerIsolation>(&request.isolation)) {
    // Nothing here runs containers, and running on the host what was asked to run in one
    // would give the CLI the whole machine.
    return fail(CodingCliError::isolator(IsolatorError::docker(fmt::format(
        "no isolator of this harness runs containers; the request for image {} was not run on the host",
        text::debug_quote(docker->image)))));
  }
  RunContext ctx{std::move(adapter), isolator_, events_, cancel_flag_, store_};
  return run(std::move(ctx), std::move(request));
}

}  // namespace kelvo::coding_cli
