/*
 * Turns the runs held by a shared RunTreeBuilder into text or JSON records and hands them to an
 * output. Events pass through on_event untouched, so the work happens in flush. StdoutTracer
 * renders the entire printout first and then writes it from a blocking task, while the other two
 * tracers encode one record at a time and await the sink before going on to the next. Exceptions
 * thrown while encoding become error results, so both kinds of failure reach the caller of flush
 * the same way.
 */
#include "observability/tracer.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "core/log.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::observability {

namespace {

constexpr std::string_view kLogTarget = "kelvo_agents_observability::tracer";

// Writes all of `text` to standard output. SIGPIPE is held back on this thread for the
// write, so a closed pipe reads as EPIPE instead of ending the process.
bool write_stdout(std::string_view text) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already waiting before the write belongs to someone else. Sampling it here,
  // ahead of any write, is what later keeps that signal from being swallowed along with our own.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool ok = true;
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // The text is not empty here, so a zero return means no progress; retrying it as EINTR is
    // retried could loop forever.
    if (n <= 0) {
      log::warn(kLogTarget, "standard output cannot be written; printout cut short", "error",
                n < 0 ? std::string(std::strerror(errno)) : std::string("write zero"));
      if (n < 0 && errno == EPIPE && !was_pending) {
        // Take back the SIGPIPE this write raised, before it can be delivered.
        const timespec now{0, 0};
        // The zero timeout makes this a poll: it returns at once even if no signal is waiting.
        sigtimedwait(&pipe_only, nullptr, &now);
      }
      ok = false;
      break;
    }
    // write may accept part of the text: if 4 of 10 bytes went out, the next pass offers the
    // remaining 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Restores the saved mask instead of unblocking SIGPIPE, so a thread that already had it blocked
  // keeps it blocked. This must follow the sigtimedwait, or the pending signal would be delivered
  // here.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

Result<std::string> encode(const RunNode& node) {
  try {
    return run_record_text(node);
  } catch (const std::exception& e) {
    return AgentError::internal(e.what());
  }
}

}  // namespace

Task<Result<void>> InMemorySink::write(std::string line) {
  {
    // The inner block releases the lock before the coroutine finishes.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  co_return Result<void>{};
}

std::vector<std::string> InMemorySink::lines() const {
  // The copy is made under the lock, so writes that come later do not change what the caller
  // holds.
  std::lock_guard lock(mutex_);
  return lines_;
}

Task<Result<void>> DiscardSink::write(std::string) { co_return Result<void>{}; }

Task<Result<void>> StdoutTracer::on_event(const Event&) { co_return Result<void>{}; }

std::vector<std::string> StdoutTracer::render(const RunTreeBuilder& builder) {
  std::vector<std::string> lines;
  for (const WalkStep& step : depth_first(builder)) {
    // Two spaces per level: a run at depth 2 is indented by four.
    lines.push_back(fmt::format("{}- {} [{}] {} ms\n", std::string(2 * step.depth, ' '), step.node.name,
                                run_kind_display(step.node.kind), step.node.elapsed_ms()));
  }
  return lines;
}

Task<Result<void>> StdoutTracer::flush() {
  // Rendering happens before the blocking task starts, so that task owns its strings and needs
  // neither the builder nor the tracer.
  std::vector<std::string> lines = render(*builder_);
  if (lines.empty()) co_return Result<void>{};
  // Standard output may be a pipe that a slow reader drains: never on an event thread.
  auto print = [lines = std::move(lines)] {
    for (const std::string& line : lines) {
      if (!write_stdout(line)) return;
    }
  };
  auto printing = runtime::run_blocking(std::move(print));
  co_await std::move(printing);
  co_return Result<void>{};
}

Task<Result<void>> JsonlTracer::on_event(const Event&) { co_return Result<void>{}; }

Task<Result<void>> JsonlTracer::flush() {
  // The loop holds its copy of the runs across every co_await, so events arriving meanwhile do not
  // disturb it.
  for (const RunNode& node : stack_order(*builder_)) {
    Result<std::string> line = encode(node);
    // Lines already handed to the sink stay there when a later run fails to encode.
    if (!line) co_return line.error();
    Result<void> written = co_await sink_->write(std::move(*line));
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

std::string_view lang_smith_run_type(RunKind kind) noexcept {
  switch (kind) {
    case RunKind::Llm: return "llm";
    case RunKind::Tool: return "tool";
    case RunKind::Retriever: return "retriever";
    case RunKind::Parser: return "parser";
    // The default also takes in kinds added to RunKind later, without a compile error.
    default: return "chain";
  }
}

// Absent values are written as null instead of being left out, so each record has the same nine
// keys; a run that has not ended has a null "end_time_ms".
json::Value LangSmithTracer::record(const RunNode& node, const std::string& project) {
  auto optional_string = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
  json::Value out = json::Value::object();
  out["id"] = node.run_id;
  out["name"] = node.name;
  out["run_type"] = std::string(lang_smith_run_type(node.kind));
  out["start_time_ms"] = node.started_at_ms;
  out["end_time_ms"] = node.ended_at_ms ? json::Value(*node.ended_at_ms) : json::Value(nullptr);
  out["parent_run_id"] = optional_string(node.parent_run_id);
  out["tags"] = node.tags;
  out["error"] = optional_string(node.error);
  out["project"] = project;
  return out;
}

std::pair<std::shared_ptr<LangSmithTracer>, std::shared_ptr<InMemorySink>> LangSmithTracer::with_memory_sink(
    std::string project, RunTreeBuilderPtr builder) {
  auto sink = std::make_shared<InMemorySink>();
  // The sink is copied here, not moved, because the tracer and the returned pair share it.
  auto tracer = std::make_shared<LangSmithTracer>(std::move(project), std::move(builder), sink);
  return {std::move(tracer), std::move(sink)};
}

Task<Result<void>> LangSmithTracer::on_event(const Event&) { co_return Result<void>{}; }

Task<Result<void>> LangSmithTracer::flush() {
  for (const RunNode& node : builder_->snapshot()) {
    std::string line;
    try {
      line = json::dump(record(node, project_));
    } catch (const std::exception& e) {
      co_return AgentError::internal(e.what());
    }
    Result<void> written = co_await sink_->write(std::move(line));
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

}  // namespace kelvo::observability
