/*
 * Executes a workflow's steps one after another and records each in the event store, so that a run
 * cut short can be picked up from its recorded outputs. run_workflow_dag first waits for a turn,
 * either on the runner's slot for the run id or on a host frame; execute_run then reads the events
 * into Progress and walks the plan's order, with Visit tracking what to skip. A step's output is
 * recorded before it becomes the next step's input. Runs share the slot table under slots_m_, and
 * every enter needs exactly one leave, which SlotLease provides.
 */
#include "workflow/runner.hpp"

#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "runtime/spawn.hpp"

namespace kelvo::workflow {
namespace {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    // Only an out-of-memory OpenSSL fails here; runs must never share an id by accident.
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first: 0xa7 becomes "a7", so the 32 bytes of a digest
  // become 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// Turns the definition into index-based tables. If steps 0 and 1 both point at step 2, by_step is
// {}, {}, {0, 1}, which flattens to first_predecessor 0, 0, 0, 2 and predecessors 0, 1 (in the
// order the edges are visited).
WorkflowRunner::Plan make_plan(const std::string& runner_id, const Workflow& wf) {
  WorkflowRunner::Plan plan{wf.topological_order(), {}, {}, {}, {}, {}};
  // A cycle leaves the error in order and the other tables empty, so users of the plan must test
  // order before building a Visit or Progress, both of which dereference it.
  if (!plan.order) return plan;
  const std::vector<std::string>& order = *plan.order;
  plan.position.reserve(order.size());
  plan.steps.reserve(order.size());
  plan.paths.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    plan.position.emplace(order[i], i);
    // The order holds only keys of the workflow's steps, so find cannot return null here.
    plan.steps.push_back(*wf.find(order[i]));
    plan.paths.push_back(runner_id + "/" + order[i]);
  }
  std::vector<std::vector<std::size_t>> by_step(order.size());
  for (const auto& [from, targets] : wf.edges()) {
    auto src = plan.position.find(from);
    if (src == plan.position.end()) continue;
    for (const std::string& to : targets) {
      auto dst = plan.position.find(to);
      // A target that is no step has no index and is dropped. An edge added twice lists its
      // predecessor twice, which does not change the outcome of the all-skipped test.
      if (dst != plan.position.end()) by_step[dst->second].push_back(src->second);
    }
  }
  plan.first_predecessor.reserve(order.size() + 1);
  for (const auto& preds : by_step) {
    plan.first_predecessor.push_back(plan.predecessors.size());
    plan.predecessors.insert(plan.predecessors.end(), preds.begin(), preds.end());
  }
  // The closing entry gives the last step an end too, so that the range of step i can be read from
  // i and i + 1 without a special case.
  plan.first_predecessor.push_back(plan.predecessors.size());
  return plan;
}

// Owns what the child needs, so that it can outlive the step that started it.
Task<Result<json::Value>> run_child(callable::CallablePtr c, json::Value input) {
  Task<Result<json::Value>> running = c->call(std::move(input), WorkflowRunner::step_context());
  co_return co_await std::move(running);
}

// Starts all children before joining the first, then joins in the listed order, so the output
// array follows p.children and not the order of finishing. If a fails, b gives 2 and c gives 3,
// first_success returns 2; without it the step returns a's error.
Task<Result<json::Value>> run_parallel(const Workflow& wf, const Parallel& p, const json::Value& current) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Result<json::Value>>> started;
  started.reserve(p.children.size());
  // Returning early drops the handles: children already started run on, detached.
  for (const std::string& id : p.children) {
    const Step* child = wf.find(id);
    if (child == nullptr) co_return AgentError::workflow(fmt::format("parallel: unknown {}", id));
    const auto* invoke = std::get_if<Invoke>(child);
    if (invoke == nullptr) co_return AgentError::workflow("parallel currently supports only Invoke children");
    started.push_back(runtime::spawn(executor, run_child(invoke->callable, current)));
  }
  json::Value outputs = json::Value::array();
  std::optional<json::Value> first;
  for (auto& handle : started) {
    auto joined = co_await handle.join();
    // This test comes before first_success is looked at: a child that ended abnormally fails the
    // whole step even when another child succeeded.
    if (!joined) co_return AgentError::workflow(joined.error().to_string());
    Result<json::Value>& outcome = *joined;
    if (!outcome) {
      if (p.first_success) continue;
      co_return std::move(outcome.error());
    }
    // The copy has to come before the move below, which empties the outcome.
    if (!first) first = *outcome;
    outputs.push_back(std::move(*outcome));
  }
  // "First" means first in the list, not in time, and it is returned only after every child was
  // joined. When all children returned errors the result is JSON null, not an error.
  if (p.first_success) co_return first ? std::move(*first) : json::Value();
  co_return outputs;
}

// Computes one step's output and records nothing; execute_run does the recording around it.
Task<Result<json::Value>> execute_step(const Workflow& wf, const Step& step, const json::Value& current) {
  switch (kind_of(step)) {
    case StepKind::Invoke: {
      const callable::CallablePtr& c = std::get<Invoke>(step).callable;
      Task<Result<json::Value>> running = c->call(current, WorkflowRunner::step_context());
      co_return co_await std::move(running);
    }
    case StepKind::Branch: {
      const Branch& b = std::get<Branch>(step);
      json::Value out = json::Value::object();
      // With targets x and y, a true predicate gives {"branch": "x"}. Visit::chose reads this same
      // shape back, from a fresh output or a recorded one, so the two must change together.
      out["branch"] = b.predicate->evaluate(current) ? b.if_true : b.if_false;
      co_return out;
    }
    case StepKind::Parallel: {
      Task<Result<json::Value>> running = run_parallel(wf, std::get<Parallel>(step), current);
      co_return co_await std::move(running);
    }
    case StepKind::Loop:
    case StepKind::Map:
    case StepKind::Human:
      break;
  }
  co_return current;
}

// What one run tracks beside the replayed state: which steps of the order it skips.
struct Visit {
  const WorkflowRunner::Plan& plan;
  // One flag per index in the order.
  std::vector<char> skipped;

  explicit Visit(const WorkflowRunner::Plan& p) : plan(p), skipped(p.order->size(), 0) {}

  // Predecessors come earlier in the order, so their flags are settled when step i is reached.
  // With predecessors 1 and 2, of which only 1 was skipped, step i still runs.
  bool reached_only_through_skipped(std::size_t i) const {
    const std::size_t begin = plan.first_predecessor[i], end = plan.first_predecessor[i + 1];
    // A step without predecessors would pass the loop below vacuously and be skipped; it is a
    // starting point and must run.
    if (begin == end) return false;
    for (std::size_t k = begin; k < end; ++k) {
      if (!skipped[plan.predecessors[k]]) return false;
    }
    return true;
  }

  // After branch step i output {"branch": chosen}: the other target is skipped unless it
  // already came (or is the chosen one too).
  void chose(std::size_t i, const Branch& b, const json::Value& output) {
    auto member = output.find("branch");
    // An output without a string under "branch" names no choice, so nothing is skipped.
    if (member == output.end() || !member->is_string()) return;
    const std::string& chosen = member->get_ref<const std::string&>();
    const std::string& rejected = chosen == b.if_true ? b.if_false : b.if_true;
    if (rejected == chosen) return;
    auto at = plan.position.find(rejected);
    // Marks only targets still ahead: for a branch at index 3, a rejected target at 5 is skipped,
    // while one at 1 has had its turn and keeps its flag.
    if (at != plan.position.end() && at->second > i) skipped[at->second] = 1;
  }
};

Task<Result<void>> record(WorkflowEventStore& store, const std::string& run_id, WorkflowEvent event) {
  Task<Result<void>> appending = store.append(run_id, std::move(event));
  co_return co_await std::move(appending);
}

// What a run knows of each step of the order, by index: the output recorded for it (by an
// earlier run, or by this one), null while it has none. Replaying the log fills it; a
// step recorded under an id that is no step of the order is never looked at, as the
// final-output rule wants.
struct Progress {
  // Null doubles as "not completed", which is what execute_run tests to decide between resuming
  // past a step and running it.
  std::vector<SharedValue> outputs;
  std::optional<bool> finished;

  Progress(const WorkflowRunner::Plan& plan, const std::vector<WorkflowEvent>& events)
      : outputs(plan.order->size()) {
    for (const WorkflowEvent& e : events) {
      if (const auto* done = std::get_if<StepCompleted>(&e)) {
        // A later completion of the same step overwrites the earlier one, the same rule
        // RunState::replay follows.
        if (auto at = plan.position.find(done->step); at != plan.position.end()) outputs[at->second] = done->output;
      } else if (const auto* end = std::get_if<RunFinished>(&e)) {
        finished = end->succeeded;
      }
    }
  }

  // The output of the last step in the order that has one.
  std::optional<json::Value> final_output() const {
    // With outputs A, B, null the result is B, so a skipped last step falls back to the nearest
    // earlier output.
    for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
      if (*it) return **it;
    }
    return std::nullopt;
  }
};

// Expects the caller to hold the turn for this run id; otherwise two runs could both read the log
// before either has recorded, and execute the same steps twice.
Task<Result<json::Value>> execute_run(WorkflowRunner& runner, std::string run_id, json::Value input) {
  WorkflowEventStore& store = *runner.events();
  Task<Result<std::vector<WorkflowEvent>>> reading = store.events(run_id);
  Result<std::vector<WorkflowEvent>> events = co_await std::move(reading);
  if (!events) co_return std::move(events.error());
  const WorkflowRunner::Plan& plan = runner.plan();
  if (!plan.order) {
    // Without an order nothing runs and no output is final: an earlier success still
    // answers null, anything else the cycle.
    if (RunState::replay(*events).finished == true) co_return json::Value();
    co_return plan.order.error();
  }
  Progress progress(plan, *events);
  // Progress shares the outputs it needs, so the event list can go before the steps run.
  events->clear();
  // Both an absent flag and a recorded failure compare unequal to true and go on to resume.
  if (progress.finished == true) co_return progress.final_output().value_or(json::Value());

  const std::vector<std::string>& order = *plan.order;
  const Workflow& wf = runner.workflow();
  Visit visit(plan);
  // Shared with the recorded outputs: each step copies it once, into its call.
  SharedValue current = std::make_shared<const json::Value>(std::move(input));
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& id = order[i];
    const Step& step = plan.steps[i];
    if (progress.outputs[i]) {
      // Resuming: the next step gets what this one produced, as in the run that recorded it.
      current = progress.outputs[i];
      // Skips are not recorded, so a replayed branch has to mark its rejected target again;
      // otherwise the resumed run would execute a step that the earlier one passed over.
      if (const auto* b = std::get_if<Branch>(&step)) visit.chose(i, *b, *current);
      continue;
    }
    if (visit.skipped[i] || visit.reached_only_through_skipped(i)) {
      // Setting the flag passes the skip on: if y was rejected and z has y as its only
      // predecessor, z is skipped when its turn comes.
      visit.skipped[i] = 1;
      continue;
    }
    // Recorded before the step executes, so a store failure stops the run with the step not begun.
    // A run dropped between this event and StepCompleted leaves the step without an output, and a
    // later run executes it again.
    Task<Result<void>> starting = record(store, run_id, StepStarted{id, plan.paths[i]});
    Result<void> started = co_await std::move(starting);
    if (!started) co_return std::move(started.error());

    Task<Result<json::Value>> executing = execute_step(wf, step, *current);
    Result<json::Value> outcome = co_await std::move(executing);
    if (!outcome) {
      AgentError error = std::move(outcome.error());
      Task<Result<void>> failing = record(store, run_id, StepFailed{id, error.display()});
      Result<void> failed = co_await std::move(failing);
      if (!failed) co_return std::move(failed.error());
      // RunFinished(false) does not block a later run with this input, which retries from the
      // failed step.
      Task<Result<void>> finishing = record(store, run_id, RunFinished{false});
      Result<void> finished = co_await std::move(finishing);
      if (!finished) co_return std::move(finished.error());
      co_return error;
    }
    // The event, progress and current all share this one value, so a large output is not copied
    // between them.
    SharedValue output = std::make_shared<const json::Value>(std::move(*outcome));
    Task<Result<void>> completing = record(store, run_id, StepCompleted{id, output});
    Result<void> completed = co_await std::move(completing);
    // Returning here leaves no RunFinished behind, so the run counts as unfinished and can be
    // resumed.
    if (!completed) co_return std::move(completed.error());
    progress.outputs[i] = output;
    current = std::move(output);
    if (const auto* b = std::get_if<Branch>(&step)) visit.chose(i, *b, *current);
  }
  // Reached only when each step has an output or was skipped. If this append fails, the caller
  // gets the error, but a later run that finds the outputs in the log passes over those steps and
  // records the end again.
  Task<Result<void>> finishing = record(store, run_id, RunFinished{true});
  Result<void> finished = co_await std::move(finishing);
  if (!finished) co_return std::move(finished.error());
  co_return progress.final_output().value_or(json::Value());
}

// Leaves the runner's slot table when the run ends, however it ends (nothing for null).
struct SlotLease {
  // Each destruction gives back one user, so a lease must not be copied.
  WorkflowRunner* runner;
  std::string run_id;
  ~SlotLease() {
    if (runner != nullptr) runner->leave(run_id);
  }
};

}  // namespace

WorkflowRunner::WorkflowRunner(std::string id, Workflow workflow)
    : WorkflowRunner(std::move(id), std::move(workflow), std::make_shared<WorkflowEventLog>()) {}

WorkflowRunner::WorkflowRunner(std::string id, Workflow workflow, std::shared_ptr<WorkflowEventStore> events)
    : id_(std::move(id)), workflow_(std::move(workflow)), events_(std::move(events)), plan_(make_plan(id_, workflow_)) {}

std::string WorkflowRunner::run_id_for(const json::Value& input) const {
  return id_ + "#" + sha256_hex(json::dump(input));
}

callable::CallContext WorkflowRunner::step_context() {
  callable::CallContext ctx;
  ctx.tokens = TokenBudget(8192);
  ctx.time = TimeBudget(60000);
  ctx.money = MoneyBudget::from_micro(1'000'000);
  ctx.iterations = IterationBudget(16);
  return ctx;
}

// Counts the caller in before it waits on the slot's mutex, so a slot with waiters stays in the
// table. With two runs of one id users is 2; the first to leave makes it 1 and the second removes
// the entry. Without the count, a third run could get a new slot and run beside the second.
std::shared_ptr<WorkflowRunner::RunSlot> WorkflowRunner::enter(const std::string& run_id) {
  std::lock_guard lock(slots_m_);
  auto& slot = slots_[run_id];
  if (!slot) slot = std::make_shared<RunSlot>();
  ++slot->users;
  return slot;
}

void WorkflowRunner::leave(const std::string& run_id) {
  // Declared outside the locked block so that, if this is the last handle, the slot is destroyed
  // after slots_m_ is released.
  std::shared_ptr<RunSlot> gone;
  {
    std::lock_guard lock(slots_m_);
    auto it = slots_.find(run_id);
    if (it == slots_.end()) return;
    if (--it->second->users == 0) {
      gone = std::move(it->second);
      slots_.erase(it);
    }
  }
}

// Walks outward through the enclosing frames and stops at the first match, which is the innermost.
// The raw host_ pointer stays valid because enclosing_ keeps the whole chain alive.
RunFrame::RunFrame(const std::shared_ptr<WorkflowRunner>& runner, const json::Value& input,
                   std::shared_ptr<const RunFrame> enclosing)
    : runner_(runner), run_id_(runner->run_id_for(input)), enclosing_(std::move(enclosing)) {
  for (const RunFrame* f = enclosing_.get(); f != nullptr; f = f->enclosing_.get()) {
    // Two handles of which neither is ordered before the other share one owner. This compares weak
    // pointers without locking them and holds even after a runner is gone.
    const bool same_runner = !f->runner_.owner_before(runner) && !runner.owner_before(f->runner_);
    if (same_runner && f->run_id_ == run_id_) {
      host_ = f;
      break;
    }
  }
}

Task<Result<json::Value>> run_workflow_dag(std::shared_ptr<WorkflowRunner> runner, json::Value input) {
  // The frame derives the run id from the input, so it has to be built before runner and input are
  // moved away below.
  auto frame = std::make_shared<const RunFrame>(runner, input, nullptr);
  Task<Result<json::Value>> running = run_workflow_dag(std::move(runner), std::move(input), std::move(frame));
  co_return co_await std::move(running);
}

Task<Result<json::Value>> run_workflow_dag(std::shared_ptr<WorkflowRunner> runner, json::Value input,
                                           std::shared_ptr<const RunFrame> frame) {
  std::string run_id = frame->run_id();
  // A run nested in a run of its input would wait for the run that waits for it: it takes
  // turns with the other runs nested there instead.
  const RunFrame* host = frame->host();
  while (host != nullptr && !host->going()) host = host->host();
  // The locals from here on are destroyed in reverse: the going flag clears, the turn is released,
  // the lease leaves the table, and the slot handle goes last. The mutex therefore outlives its
  // guard.
  std::shared_ptr<WorkflowRunner::RunSlot> slot = host ? nullptr : runner->enter(run_id);
  // The lease keeps its own copy of the id, since run_id is moved into execute_run.
  SlotLease lease{host ? nullptr : runner.get(), run_id};
  runtime::AsyncMutex& turns = host ? host->nested_turns() : slot->mutex;
  Task<boost::system::result<runtime::MutexGuard>> locking = turns.lock();
  boost::system::result<runtime::MutexGuard> locked = co_await std::move(locking);
  // The lease still gives the slot back on this path, and the frame is never marked as going.
  if (!locked) co_return AgentError::workflow("run cancelled before it started");
  runtime::MutexGuard turn = std::move(*locked);
  // Set only once the turn is held and cleared by the destructor, so an error or a dropped task
  // clears it too. The release stores pair with the acquire load in RunFrame::going.
  struct Going {
    const RunFrame& frame;
    explicit Going(const RunFrame& f) : frame(f) { frame.going_.store(true, std::memory_order_release); }
    ~Going() { frame.going_.store(false, std::memory_order_release); }
  } going(*frame);
  // execute_run takes the runner by reference; this coroutine's own runner handle keeps it alive
  // until the await ends.
  Task<Result<json::Value>> running = execute_run(*runner, std::move(run_id), std::move(input));
  co_return co_await std::move(running);
}

}  // namespace kelvo::workflow
