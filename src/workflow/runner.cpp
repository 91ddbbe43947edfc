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
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

WorkflowRunner::Plan make_plan(const Workflow& wf) {
  WorkflowRunner::Plan plan{wf.topological_order(), {}, {}};
  if (!plan.order) return plan;
  const std::vector<std::string>& order = *plan.order;
  plan.position.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) plan.position.emplace(order[i], i);
  plan.predecessors.resize(order.size());
  for (const auto& [from, targets] : wf.edges()) {
    auto src = plan.position.find(from);
    if (src == plan.position.end()) continue;
    for (const std::string& to : targets) {
      auto dst = plan.position.find(to);
      if (dst != plan.position.end()) plan.predecessors[dst->second].push_back(src->second);
    }
  }
  return plan;
}

// Owns what the child needs, so that it can outlive the step that started it.
Task<Result<json::Value>> run_child(callable::CallablePtr c, json::Value input) {
  Task<Result<json::Value>> running = c->call(std::move(input), WorkflowRunner::step_context());
  co_return co_await std::move(running);
}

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
    if (!joined) co_return AgentError::workflow(joined.error().to_string());
    Result<json::Value>& outcome = *joined;
    if (!outcome) {
      if (p.first_success) continue;
      co_return std::move(outcome.error());
    }
    if (!first) first = *outcome;
    outputs.push_back(std::move(*outcome));
  }
  if (p.first_success) co_return first ? std::move(*first) : json::Value();
  co_return outputs;
}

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
  std::vector<char> skipped;

  explicit Visit(const WorkflowRunner::Plan& p) : plan(p), skipped(p.order->size(), 0) {}

  bool reached_only_through_skipped(std::size_t i) const {
    const auto& preds = plan.predecessors[i];
    if (preds.empty()) return false;
    for (std::size_t p : preds) {
      if (!skipped[p]) return false;
    }
    return true;
  }

  // After branch step i output {"branch": chosen}: the other target is skipped unless it
  // already came (or is the chosen one too).
  void chose(std::size_t i, const Branch& b, const json::Value& output) {
    auto member = output.find("branch");
    if (member == output.end() || !member->is_string()) return;
    const std::string& chosen = member->get_ref<const std::string&>();
    const std::string& rejected = chosen == b.if_true ? b.if_false : b.if_true;
    if (rejected == chosen) return;
    auto at = plan.position.find(rejected);
    if (at != plan.position.end() && at->second > i) skipped[at->second] = 1;
  }
};

Task<Result<void>> record(WorkflowEventStore& store, const std::string& run_id, WorkflowEvent event) {
  Task<Result<void>> appending = store.append(run_id, std::move(event));
  co_return co_await std::move(appending);
}

Task<Result<json::Value>> execute_run(WorkflowRunner& runner, std::string run_id, json::Value input) {
  WorkflowEventStore& store = *runner.events();
  Task<Result<std::vector<WorkflowEvent>>> reading = store.events(run_id);
  Result<std::vector<WorkflowEvent>> events = co_await std::move(reading);
  if (!events) co_return std::move(events.error());
  RunState state = RunState::replay(*events);
  const WorkflowRunner::Plan& plan = runner.plan();

  if (state.finished == true) {
    if (!plan.order) co_return json::Value();
    co_return final_output(*plan.order, state).value_or(json::Value());
  }
  if (!plan.order) co_return plan.order.error();

  const std::vector<std::string>& order = *plan.order;
  const Workflow& wf = runner.workflow();
  Visit visit(plan);
  state.completed.reserve(order.size());
  state.outputs.reserve(order.size());
  // Shared with the recorded outputs: each step copies it once, into its call.
  SharedValue current = std::make_shared<const json::Value>(std::move(input));
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& id = order[i];
    const Step& step = *wf.find(id);
    if (auto done = state.outputs.find(id); done != state.outputs.end()) {
      // Resuming: the next step gets what this one produced, as in the run that recorded it.
      current = done->second;
      if (const auto* b = std::get_if<Branch>(&step)) visit.chose(i, *b, *current);
      continue;
    }
    if (visit.skipped[i] || visit.reached_only_through_skipped(i)) {
      visit.skipped[i] = 1;
      continue;
    }
    Task<Result<void>> starting = record(store, run_id, StepStarted{id, runner.id() + "/" + id});
    Result<void> started = co_await std::move(starting);
    if (!started) co_return std::move(started.error());

    Task<Result<json::Value>> executing = execute_step(wf, step, *current);
    Result<json::Value> outcome = co_await std::move(executing);
    if (!outcome) {
      AgentError error = std::move(outcome.error());
      Task<Result<void>> failing = record(store, run_id, StepFailed{id, error.display()});
      Result<void> failed = co_await std::move(failing);
      if (!failed) co_return std::move(failed.error());
      Task<Result<void>> finishing = record(store, run_id, RunFinished{false});
      Result<void> finished = co_await std::move(finishing);
      if (!finished) co_return std::move(finished.error());
      co_return error;
    }
    SharedValue output = std::make_shared<const json::Value>(std::move(*outcome));
    Task<Result<void>> completing = record(store, run_id, StepCompleted{id, output});
    Result<void> completed = co_await std::move(completing);
    if (!completed) co_return std::move(completed.error());
    state.complete(id, output);
    current = std::move(output);
    if (const auto* b = std::get_if<Branch>(&step)) visit.chose(i, *b, *current);
  }
  Task<Result<void>> finishing = record(store, run_id, RunFinished{true});
  Result<void> finished = co_await std::move(finishing);
  if (!finished) co_return std::move(finished.error());
  co_return final_output(order, state).value_or(json::Value());
}

// Leaves the runner's slot table when the run ends, however it ends.
struct SlotLease {
  WorkflowRunner* runner;
  std::string run_id;
  ~SlotLease() { runner->leave(run_id); }
};

}  // namespace

WorkflowRunner::WorkflowRunner(std::string id, Workflow workflow)
    : WorkflowRunner(std::move(id), std::move(workflow), std::make_shared<WorkflowEventLog>()) {}

WorkflowRunner::WorkflowRunner(std::string id, Workflow workflow, std::shared_ptr<WorkflowEventStore> events)
    : id_(std::move(id)), workflow_(std::move(workflow)), events_(std::move(events)), plan_(make_plan(workflow_)) {}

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

std::shared_ptr<WorkflowRunner::RunSlot> WorkflowRunner::enter(const std::string& run_id) {
  std::lock_guard lock(slots_m_);
  auto& slot = slots_[run_id];
  if (!slot) slot = std::make_shared<RunSlot>();
  ++slot->users;
  return slot;
}

void WorkflowRunner::leave(const std::string& run_id) {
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

Task<Result<json::Value>> run_workflow_dag(std::shared_ptr<WorkflowRunner> runner, json::Value input) {
  std::string run_id = runner->run_id_for(input);
  std::shared_ptr<WorkflowRunner::RunSlot> slot = runner->enter(run_id);
  SlotLease lease{runner.get(), run_id};
  Task<boost::system::result<runtime::MutexGuard>> locking = slot->mutex.lock();
  boost::system::result<runtime::MutexGuard> locked = co_await std::move(locking);
  if (!locked) co_return AgentError::workflow("run cancelled before it started");
  runtime::MutexGuard turn = std::move(*locked);
  Task<Result<json::Value>> running = execute_run(*runner, std::move(run_id), std::move(input));
  co_return co_await std::move(running);
}

}  // namespace kelvo::workflow
