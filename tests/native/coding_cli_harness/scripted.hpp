/*
 * Gives the harness tests a vendor, a store and an isolator that they can steer and look into.
 * scripted_harness registers a ScriptedAdapter beside the default vendors; the adapter turns a
 * request into a command that runs the script body, and its mappers turn output lines into events.
 * The test, the adapter and the mappers share one Script, so a test sets its fields before a start
 * and reads the recorded lines and models afterwards. The recording store and isolator note each
 * call first and then pass it on to a real in-memory store or local isolator. run_within and
 * drain_events put a time limit on waits that might otherwise never end.
 */
#pragma once
// A vendor of the tests' own: its program is a shell script, and its mapper reads a small
// line language ("text:Hel", "start:t1", "finish:t1", "fail:t1:why", "usage:10,5,0.01",
// "end:budget_exhausted:Hello!", "bad") and records every line it was handed.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coding_cli_harness/harness.hpp"
#include "coding_cli_isolator/local_isolator.hpp"
#include "runtime/time.hpp"
#include "../support/cli_fixtures.hpp"
#include "../support/run_task.hpp"

namespace kelvo::coding_cli::testing_support {

inline const VendorKind kScripted = VendorKind::other("scripted");

struct Script {
  std::string body;                       // run by sh -c
  bool fail_projection = false;           // project_workspace fails
  bool fail_finish = false;               // the mapper's finish fails
  std::string program = "sh";             // what headless_command starts
  std::map<std::string, std::string> env;  // the interactive command's environment
  // Held here for lines and models, which are appended to while runs are going on. The other
  // fields are read without it, so set them before the start they are meant for.
  std::mutex m;
  std::vector<std::string> lines;         // what the mapper was handed
  std::vector<std::optional<std::string>> models;  // the request's model at each command
};

class ScriptedMapper final : public EventMapper {
 public:
  explicit ScriptedMapper(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // The prefixes are tried in turn and the first match decides. A line that matches none of them
  // and is not "bad" gives an empty list, not an error, so a script may print other text freely.
  MapResult<std::vector<CliEvent>> map_line(std::string_view line) override {
    {
      // Recorded before parsing, so that a line which ends in an error is kept as well.
      std::lock_guard lock(s_->m);
      s_->lines.emplace_back(line);
    }
    std::vector<CliEvent> out;
    auto rest = [&](std::string_view prefix) -> std::optional<std::string> {
      // substr shortens itself to what the line holds, so a line shorter than the prefix merely
      // compares unequal. For "text:Hel" and the prefix "text:" the result is "Hel".
      if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
      return std::string(line.substr(prefix.size()));
    };
    if (auto t = rest("text:")) {
      out.push_back(events::AssistantTextDelta{*t});
    } else if (auto id = rest("start:")) {
      out.push_back(events::ToolCallStarted{*id, "tool", json::Value{{"arg", 1}}});
    } else if (auto id = rest("finish:")) {
      out.push_back(events::ToolCallFinished{*id, json::Value("out"), std::nullopt});
    } else if (auto f = rest("fail:")) {
      // "fail:t1:why" gives the id t1 and the error why. The search stops at the first colon, so
      // the error may hold more of them but the id may not.
      auto colon = f->find(':');
      out.push_back(events::ToolCallFinished{f->substr(0, colon), std::nullopt, f->substr(colon + 1)});
    } else if (auto u = rest("usage:")) {
      events::Usage usage;
      std::vector<std::string> parts;
      // For "10,5,0.01" the commas at 2 and 4 move start to 3 and then 5; the last search finds
      // none, and the overlong count passed to substr takes the rest, "0.01". Both token counts
      // must be there; the cost may be left out.
      for (std::size_t start = 0;;) {
        auto comma = u->find(',', start);
        parts.push_back(u->substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      usage.input_tokens = std::stoull(parts[0]);
      usage.output_tokens = std::stoull(parts[1]);
      if (parts.size() > 2) usage.cost_usd = std::stod(parts[2]);
      out.push_back(usage);
    } else if (auto e = rest("end:")) {
      auto colon = e->find(':');
      std::string reason = e->substr(0, colon);
      std::optional<std::string> text;
      // "end:budget_exhausted:Hello!" carries the text Hello!, while "end:completed" has no second
      // colon and leaves the text unset. "end:completed:" is different again: its text is set, but
      // empty.
      if (colon != std::string::npos) text = e->substr(colon + 1);
      // A reason other than the two named here counts as Completed, so a misspelt one in a script
      // does not show up as an error.
      CliFinishReason r = reason == "budget_exhausted" ? CliFinishReason::BudgetExhausted
                          : reason == "stream_error"   ? CliFinishReason::StreamError
                                                       : CliFinishReason::Completed;
      out.push_back(events::RunFinished{r, text});
    } else if (line == "bad") {
      return MapperError::unsupported_event_shape("bad");
    }
    return out;
  }
  MapResult<std::vector<CliEvent>> finish() override {
    if (s_->fail_finish) return MapperError::missing_field("the end");
    return std::vector<CliEvent>{};
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedAdapter final : public VendorAdapter {
 public:
  explicit ScriptedAdapter(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  VendorKind kind() const override { return kScripted; }
  std::string_view display_name() const override { return "Scripted"; }
  CliCommand headless_command(const CliRequest& r, const std::filesystem::path& dir) const override {
    note_model(r);
    // The program can be swapped through the Script, but it is still handed -c and the body.
    // interactive_command does not look at that field and starts sh.
    return CliCommand(s_->program, dir).arg("-c").arg(s_->body);
  }
  CliCommand interactive_command(const CliRequest& r, const std::filesystem::path& dir) const override {
    note_model(r);
    CliCommand cmd = CliCommand("sh", dir).arg("-c").arg(s_->body);
    cmd.pty = true;
    cmd.env = s_->env;
    return cmd;
  }
  // Each mapper is a new object over the same Script, so the lines of several runs end up in one
  // list.
  std::unique_ptr<EventMapper> event_mapper() const override { return std::make_unique<ScriptedMapper>(s_); }
  Task<VendorResult<void>> project_workspace(ConceptProjection, std::filesystem::path dir) const override {
    if (s_->fail_projection) co_return VendorError::filesystem(dir.string(), "Permission denied");
    co_return VendorResult<void>();
  }
  Task<bool> locate() const override { co_return true; }

 private:
  // Runs in const methods: s_ is a pointer to a Script that is not const, so its mutex and list
  // can still be changed.
  void note_model(const CliRequest& r) const {
    std::lock_guard lock(s_->m);
    s_->models.push_back(r.model);
  }
  std::shared_ptr<Script> s_;
};

// A store that keeps every record it was handed, in order.
class RecordingStore final : public SessionStore {
 public:
  Task<CliResult<void>> put(SessionRecord record) override {
    {
      // The block ends the lock before the co_await below. A std::mutex must be unlocked by the
      // thread that locked it, and a coroutine may go on in another thread.
      std::lock_guard lock(m_);
      // A copy, as the record is moved into the inner store next. It is kept whether or not that
      // put succeeds.
      puts_.push_back(record);
    }
    auto putting = inner_.put(std::move(record));
    co_return co_await std::move(putting);
  }
  Task<std::optional<SessionRecord>> get(std::string id) override {
    auto getting = inner_.get(std::move(id));
    co_return co_await std::move(getting);
  }
  Task<CliResult<std::vector<SessionRecord>>> list(std::size_t limit) override {
    auto listing = inner_.list(limit);
    co_return co_await std::move(listing);
  }
  std::vector<SessionRecord> puts() const {
    std::lock_guard lock(m_);
    return puts_;
  }

 private:
  mutable std::mutex m_;
  std::vector<SessionRecord> puts_;
  InMemorySessionStore inner_;
};

// An isolator that records what it is asked to start and hands it to the local one, except
// terminal children when told to refuse them.
class RecordingIsolator final : public Isolator {
 public:
  struct Started {
    CliCommand command;
    SpawnOptions options;
  };
  std::string_view name() const override { return "recording"; }
  Task<IsolatorResult<ProcessPtr>> spawn(CliCommand command, SpawnOptions options) const override {
    {
      std::lock_guard lock(m_);
      // Noted before the refusal below, so a refused terminal child appears in the list too; the
      // failed-start test counts it as the second of three entries.
      started_.push_back(Started{command, options});
    }
    // Commands without a terminal still pass, so a start can get through tmux new-session, fail at
    // the attach and then run its kill-session.
    if (command.pty && refuse_pty) co_return IsolatorError::pty("openpty", "No space left on device");
    auto spawning = local_.spawn(std::move(command), options);
    co_return co_await std::move(spawning);
  }
  std::vector<Started> started() const {
    std::lock_guard lock(m_);
    return started_;
  }
  // Read without the lock, so change it between starts and not during one.
  bool refuse_pty = false;

 private:
  mutable std::mutex m_;
  mutable std::vector<Started> started_;
  LocalIsolator local_;
};

// Null for store or isolator means a fresh in-memory store or a local isolator. Pass your own to
// look at what was recorded.
inline std::shared_ptr<CodingCliHarness> scripted_harness(std::shared_ptr<Script> script,
                                                          std::shared_ptr<SessionStore> store = nullptr,
                                                          std::shared_ptr<const Isolator> isolator = nullptr,
                                                          HarnessConfig config = {}) {
  VendorRegistry registry = default_vendor_registry();
  (void)registry.insert(kScripted, std::make_shared<ScriptedAdapter>(std::move(script)));
  if (!store) store = std::make_shared<InMemorySessionStore>();
  if (!isolator) isolator = std::make_shared<LocalIsolator>();
  return CodingCliHarness::make(std::move(config), std::move(registry), std::move(isolator), std::move(store));
}

// The task's value, or nothing when it does not end within `limit` (it is then cancelled).
template <class T, class Rep, class Period>
std::optional<T> run_within(Task<T> task, std::chrono::duration<Rep, Period> limit) {
  // The task and the limit come in as parameters because a coroutine keeps its parameters in its
  // own frame; nothing then hangs on the lambda's lifetime.
  auto bounded = [](Task<T> t, std::chrono::duration<Rep, Period> l) -> Task<std::optional<T>> {
    auto timed = runtime::timeout(l, std::move(t));
    auto got = co_await std::move(timed);
    // Only running out of time gives an empty result here. If T is itself optional, a task that
    // ended with nothing gives a filled outer optional around an empty inner one, and callers must
    // test both layers.
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  };
  return kelvo::testing::run(bounded(std::move(task), limit));
}

// The events that arrive within `quiet` of each other.
inline std::vector<CliEvent> drain_events(CliEventStream& stream,
                                          std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
  std::vector<CliEvent> out;
  for (;;) {
    // The limit starts anew for each event: three events 200 ms apart are all collected with the
    // default of 300 ms, and the call then waits 300 ms more unless the stream ends first.
    auto got = run_within(stream.recv(), quiet);
    if (!got || !*got) return out;
    out.push_back(std::move(**got));
  }
}

inline std::vector<std::string> kinds(const std::vector<CliEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_kind(e));
  return out;
}

}  // namespace kelvo::coding_cli::testing_support
