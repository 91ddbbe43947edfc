#pragma once
// Tracers write out the run tree of a RunTreeBuilder when they are flushed; sinks take the
// lines they write.
//
//   auto builder = std::make_shared<RunTreeBuilder>();
//   RunTreeBuilder::attach(builder, bus);
//   auto sink = std::make_shared<InMemorySink>();
//   JsonlTracer tracer(builder, sink);
//   ... run ...
//   co_await tracer.flush();   // one run record per line in sink->lines()
//
// Flushes work on copies taken from the builder and never clear it: a second flush writes
// every run again, with whatever arrived in between. No builder lock is held while a sink
// writes, so flushing never holds up emitters for longer than one copy. Several flushes of
// one tracer may run at once; each writes its own lines.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/event.hpp"
#include "observability/run_tree.hpp"
#include "runtime/task.hpp"

namespace kelvo::observability {

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual Task<Result<void>> on_event(const Event& event) = 0;
  virtual Task<Result<void>> flush() = 0;
};
using TracerPtr = std::shared_ptr<Tracer>;

class TracerSink {
 public:
  virtual ~TracerSink() = default;
  // One line, without its terminator.
  virtual Task<Result<void>> write(std::string line) = 0;
};
using TracerSinkPtr = std::shared_ptr<TracerSink>;

// Keeps every line written, for its holders to read back.
class InMemorySink final : public TracerSink {
 public:
  Task<Result<void>> write(std::string line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Accepts every line and keeps none: for records that no one could ever read back.
class DiscardSink final : public TracerSink {
 public:
  Task<Result<void>> write(std::string line) override;
};

// The tracers below see events only through their builder's bus subscription; their
// on_event succeeds at once and ignores the event.

// Prints the tree on the process's standard output (file descriptor 1, not any buffered
// stream): one "{indent}- {name} [{Kind}] {elapsed} ms" line per run, two spaces of indent
// per level, each run followed by its children. Printing failures (a closed pipe, a full
// disk) end the printout quietly: they are logged, never reported, and never raise SIGPIPE.
class StdoutTracer final : public Tracer {
 public:
  explicit StdoutTracer(RunTreeBuilderPtr builder) : builder_(std::move(builder)) {}
  Task<Result<void>> on_event(const Event& event) override;
  Task<Result<void>> flush() override;
  // The lines a flush would print now, each with its "\n".
  static std::vector<std::string> render(const RunTreeBuilder& builder);

 private:
  RunTreeBuilderPtr builder_;
};

// Writes one run record per line through its sink, in stack_order(); the first failing
// write ends the flush with that error.
class JsonlTracer final : public Tracer {
 public:
  JsonlTracer(RunTreeBuilderPtr builder, TracerSinkPtr sink) : builder_(std::move(builder)), sink_(std::move(sink)) {}
  Task<Result<void>> on_event(const Event& event) override;
  Task<Result<void>> flush() override;

 private:
  RunTreeBuilderPtr builder_;
  TracerSinkPtr sink_;
};

// Writes one record per run, shaped for an external tracing service, through its sink, in
// no defined order. Keys in byte order: "end_time_ms", "error", "id", "name",
// "parent_run_id", "project", "run_type", "start_time_ms", "tags".
class LangSmithTracer final : public Tracer {
 public:
  LangSmithTracer(std::string project, RunTreeBuilderPtr builder, TracerSinkPtr sink)
      : project_(std::move(project)), builder_(std::move(builder)), sink_(std::move(sink)) {}
  // A tracer writing to a fresh InMemorySink, and that sink for reading the records back.
  static std::pair<std::shared_ptr<LangSmithTracer>, std::shared_ptr<InMemorySink>> with_memory_sink(
      std::string project, RunTreeBuilderPtr builder);

  Task<Result<void>> on_event(const Event& event) override;
  Task<Result<void>> flush() override;

  static json::Value record(const RunNode& node, const std::string& project);

 private:
  std::string project_;
  RunTreeBuilderPtr builder_;
  TracerSinkPtr sink_;
};

// "run_type" of a run kind: chain, llm, tool, retriever and parser keep their names; every
// other kind is a "chain".
std::string_view lang_smith_run_type(RunKind kind) noexcept;

}  // namespace kelvo::observability
