/*
 * Checks the organisation layer: units that route a call to one of their children, swarms that
 * loop over agents, and memory views limited to a scope. Recorder stands in for the agents; it
 * logs the input and context of each call, so a test can see which child was reached and under
 * what limits. Calls go through the call and answer helpers, which run the task to its end, and
 * errors are compared by their display text. The memory tests instead put views over an
 * InMemoryStore and look at both the view's answer and the store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "memory/in_memory_store.hpp"
#include "org/namespaced_memory.hpp"
#include "org/routing.hpp"
#include "org/swarm.hpp"
#include "org/unit.hpp"
#include "../support/run_task.hpp"

namespace kelvo::org {
namespace {

using callable::CallContext;
using testing::run;

// Answers with `answer(input, call number)` and keeps what each call received.
class Recorder final : public callable::Callable {
 public:
  using Answer = std::function<Result<json::Value>(const json::Value&, int)>;
  // Without an answer function the recorder replies with its own label, which tells a routing test
  // who served the call.
  explicit Recorder(std::string label, Answer answer = nullptr) : label_(std::move(label)), answer_(std::move(answer)) {}

  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override {
    int n = 0;
    {
      // The lock covers the log and the call number, so concurrent calls get distinct numbers
      // starting at 1. It is released before answer_ runs, so a slow answer does not hold up other
      // calls.
      std::lock_guard lock(mutex_);
      inputs.push_back(input);
      contexts.push_back(ctx);
      n = static_cast<int>(inputs.size());
    }
    if (!answer_) co_return json::Value(label_);
    co_return answer_(input, n);
  }
  const std::string& label() const override { return label_; }

  // The tests read the logs without this lock, which is fine only after the calls have finished.
  std::mutex mutex_;
  std::vector<json::Value> inputs;
  std::vector<CallContext> contexts;

 private:
  std::string label_;
  Answer answer_;
};

Result<json::Value> call(const callable::CallablePtr& c, json::Value input, CallContext ctx = CallContext::defaults()) {
  return run(c->call(std::move(input), std::move(ctx)));
}

// A failure becomes a string starting with "error: ", so success and failure can be compared
// alike. A reply that is not a string makes get throw.
std::string answer(const callable::CallablePtr& c, json::Value input = json::Value::object()) {
  auto r = call(c, std::move(input));
  if (!r) return "error: " + r.error().display();
  return r->get<std::string>();
}

// Each child is a Recorder labelled like its slot, so the reply to a call names the child that was
// picked.
OrgUnit unit_of(UnitKind kind, std::vector<std::string> labels, std::string label = "u") {
  OrgUnit unit;
  unit.kind = kind;
  unit.id = "u-id";
  unit.label = std::move(label);
  for (auto& l : labels) unit.children.push_back(Child{l, std::make_shared<Recorder>(l)});
  return unit;
}

TEST(OrgUnit, DefaultRoutersAndLabels) {
  auto team = build_unit(unit_of(UnitKind::Team, {"a1", "a2", "a3"}));
  std::vector<std::string> served;
  // Four calls over three children show the wrap: the fourth goes back to a1.
  for (int i = 0; i < 4; ++i) served.push_back(answer(team));
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "a2", "a3", "a1"}));
  // The built unit reports its id here, whereas the "no children" error in the next test carries
  // the unit's label.
  EXPECT_EQ(team->label(), "u-id");

  auto dept = build_unit(unit_of(UnitKind::Department, {"Billing Team", "Tech Support"}));
  struct Case {
    json::Value input;
    const char* child;
  };
  // The route is compared without regard to case and may match part of a label, so "SUPPORT" finds
  // "Tech Support". No match, no route, a route that is not text and an input that is not an
  // object all fall back to the first child.
  const Case cases[] = {
      {{{"route", "SUPPORT"}}, "Tech Support"},
      {{{"route", "legal"}}, "Billing Team"},
      {json::Value::object(), "Billing Team"},
      {{{"route", 7}}, "Billing Team"},
      {json::Value("SUPPORT"), "Billing Team"},
      {json::Value::array({"SUPPORT"}), "Billing Team"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(dept, c.input), c.child) << json::dump(c.input);
}

TEST(OrgUnit, NoChildrenFailsBeforeRouting) {
  OrgUnit empty = unit_of(UnitKind::Team, {}, "Support");
  auto router = std::make_shared<RoundRobinRouter>();
  // The test keeps its own pointer to the router so that it can ask it directly afterwards.
  empty.router = router;
  auto team = build_unit(empty);
  EXPECT_EQ(answer(team), "error: internal: Support: no children");
  // The router was never asked, so its counter is still at the first child.
  EXPECT_EQ((*router->pick(unit_of(UnitKind::Team, {"x", "y"}).children))->label(), "x");
}

TEST(OrgUnit, BuildTakesASnapshotAndSharedRoutersAdvanceTogether) {
  OrgUnit a = unit_of(UnitKind::Team, {"a1", "a2"});
  OrgUnit b = unit_of(UnitKind::Team, {"b1", "b2"});
  auto shared = std::make_shared<RoundRobinRouter>();
  a.router = shared;
  b.router = shared;
  auto team_a = build_unit(a);
  auto team_b = build_unit(b);
  EXPECT_EQ(answer(team_a), "a1");
  // The shared counter already stands at 1 after team_a's call, and 1 mod 2 picks the second
  // child, b2.
  EXPECT_EQ(answer(team_b), "b2");

  // Clears the description and not the built unit, which must go on serving a1 and a2.
  a.children.clear();
  EXPECT_EQ(answer(team_a), "a1");  // 2 mod 2: the built unit kept its two children
}

TEST(Routers, NoChildrenAndLoadAwareResizing) {
  const Children none;
  EXPECT_EQ(RoundRobinRouter().pick(none).error().display(), "internal: round-robin: no children");
  EXPECT_EQ(LoadAwareRouter::for_size(0)->pick(none).error().display(), "internal: load-aware: no children");
  EXPECT_EQ(CapabilityMatchRouter::pick(none, "").error().display(), "internal: capability-match: no children");

  // Starts with no counters; they grow to match the children at the first pick.
  auto load = LoadAwareRouter::for_size(0);
  Children three = unit_of(UnitKind::Team, {"c0", "c1", "c2"}).children;
  std::vector<std::string> order;
  // The lowest count wins and ties go to the earlier child: c0, c1 and c2 in turn, then c0 again,
  // leaving counts of 2, 1, 1.
  for (int i = 0; i < 4; ++i) order.push_back((*load->pick(three))->label());
  EXPECT_EQ(order, (std::vector<std::string>{"c0", "c1", "c2", "c0"}));
  // Cutting the list to two children leaves counts of 2 and 1, so the next pick raises the second
  // one and gives 2, 2.
  Children two(three.begin(), three.begin() + 2);
  (void)load->pick(two);
  EXPECT_EQ(load->counts(), (std::vector<std::uint32_t>{2, 2}));  // third count dropped, then c0 again

  // Five counters for three children are cut to three before the pick.
  auto trimmed = LoadAwareRouter::for_size(5);
  (void)trimmed->pick(three);
  EXPECT_EQ(trimmed->counts(), (std::vector<std::uint32_t>{1, 0, 0}));
}

TEST(Routers, ConcurrentRequestsSpreadEvenly) {
  Children four = unit_of(UnitKind::Team, {"c0", "c1", "c2", "c3"}).children;
  RoundRobinRouter round_robin;
  auto load = LoadAwareRouter::for_size(0);
  std::map<std::string, int> rr_hits;
  std::map<std::string, int> load_hits;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto a = (*round_robin.pick(four))->label();
        auto b = (*load->pick(four))->label();
        // Taken after both picks, so the lock guards only the tallies and the routers really are
        // called concurrently.
        std::lock_guard lock(m);
        ++rr_hits[a];
        ++load_hits[b];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& child : four) {
    // 4 threads times 1000 picks over 4 children is exactly 1000 each. A pick that read and
    // advanced its state in separate steps could miss this.
    EXPECT_EQ(rr_hits[child.label], 1000) << child.label;
    EXPECT_EQ(load_hits[child.label], 1000) << child.label;
  }
  EXPECT_EQ(load->counts(), (std::vector<std::uint32_t>{1000, 1000, 1000, 1000}));
}

// The leaf sits two levels down, below a team inside an org, and its recorded context shows what
// is left after both levels and the org's parent policy have been applied.
TEST(OrgUnit, PolicyCapsAndGrantsHoldBelowTheUnit) {
  auto leaf = std::make_shared<Recorder>("agent");
  OrgUnit team;
  team.kind = UnitKind::Team;
  team.id = team.label = "t";
  team.children.push_back(Child{"agent", leaf});
  team.policy.max_tokens_per_call = 100;
  team.policy.allowed_toolsets = strategy::AllowList::only({"search", "billing"});
  team.granted_toolsets = {"search", "shell"};  // shell is not allowed by the team's own policy

  OrgUnit org;
  org.kind = UnitKind::Org;
  org.id = org.label = "o";
  org.children.push_back(Child{"t", build_unit(team)});
  org.policy.max_money_micro_usd_per_call = 5000;
  // The org grants billing but not shell, so it differs from the team on both; search is the one
  // toolset granted at both levels.
  org.granted_toolsets = {"search", "billing"};
  org.parent_policy = Policy{};
  org.parent_policy->allowed_models = strategy::AllowList::only({"small"});

  ASSERT_TRUE(call(build_unit(org), json::Value::object()));
  ASSERT_EQ(leaf->contexts.size(), 1u);
  const CallContext& seen = leaf->contexts[0];
  // Each limit comes from a different level: tokens from the team, money from the org, and the
  // model list from the org's parent policy.
  EXPECT_EQ(seen.tokens.remaining, 100u);
  EXPECT_EQ(seen.money.remaining_micro_usd, 5000u);
  // A toolset has to be both granted and allowed on the way down; search is the one that meets
  // both conditions.
  EXPECT_TRUE(toolset_permitted(seen, "search"));
  EXPECT_FALSE(toolset_permitted(seen, "shell"));    // granted but not allowed
  EXPECT_FALSE(toolset_permitted(seen, "billing"));  // allowed but never granted to the team
  EXPECT_TRUE(model_permitted(seen, "small"));
  EXPECT_FALSE(model_permitted(seen, "large"));

  // Outside any unit nothing is restricted.
  EXPECT_TRUE(toolset_permitted(CallContext::defaults(), "shell"));
  // A cap never raises a smaller budget.
  CallContext tight = CallContext::defaults();
  tight.tokens.remaining = 10;
  // The cap of 100 is above the 10 tokens left, so the leaf still sees 10.
  ASSERT_TRUE(call(build_unit(team), json::Value::object(), tight));
  EXPECT_EQ(leaf->contexts.back().tokens.remaining, 10u);
}

TEST(OrgUnit, ResolvedPolicyNarrowsTheParent) {
  OrgUnit org;
  org.kind = UnitKind::Org;
  org.policy.max_tokens_per_call = 500;
  // With no parent policy set, the unit's own policy comes back unchanged.
  EXPECT_EQ(org.resolved_policy(), org.policy);
  Policy parent;
  parent.max_tokens_per_call = 200;
  parent.allowed_models = strategy::AllowList::only({"m"});
  org.parent_policy = parent;
  EXPECT_EQ(org.resolved_policy(), strategy::narrow(parent, org.policy));
  // The smaller cap wins: 200 from the parent against 500 from the unit.
  EXPECT_EQ(org.resolved_policy().max_tokens_per_call, std::optional<std::uint32_t>(200));
}

TEST(ActiveAgentSlot, GetAndSet) {
  ActiveAgent slot("alpha");
  EXPECT_EQ(slot.get(), "alpha");
  slot.set("beta");
  EXPECT_EQ(slot.get(), "beta");
}

// Wraps the handoff in "Command"; the unknown agent case below uses a bare "Handoff", and the
// swarm understands both.
json::Value handoff_to(const std::string& target) {
  return {{"Command", {{"Handoff", {{"target", target}, {"payload", nullptr}}}}}};
}

std::shared_ptr<AgentPool> pool_of(std::initializer_list<std::shared_ptr<Recorder>> agents) {
  auto pool = std::make_shared<AgentPool>();
  // The pool is keyed by label, which is the name a handoff target is looked up by.
  for (const auto& a : agents) (*pool)[a->label()] = a;
  return pool;
}

TEST(Swarm, StepsDoneAndLastOutput) {
  auto counter = std::make_shared<Recorder>("a", [](const json::Value&, int n) -> Result<json::Value> {
    // Steps 1 and 2 return the number 1 for "done" and step 3 returns true, so the loop must stop
    // on a real boolean and not on any truthy value.
    return json::Value{{"step", n}, {"done", n == 3 ? json::Value(true) : json::Value(1)}};
  });
  auto swarm = swarm_loop("a", pool_of({counter}), 16);
  EXPECT_EQ(swarm->label(), "swarm:a");
  auto r = call(swarm, "start");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["step"], 3);
  EXPECT_EQ(counter->inputs.size(), 3u);
  EXPECT_EQ(counter->inputs[1]["step"], 1);  // each step gets the previous output

  auto never = std::make_shared<Recorder>("a", [](const json::Value&, int n) -> Result<json::Value> {
    // The text "true" does not count as done either, so this agent runs until the step limit.
    return json::Value{{"n", n}, {"done", "true"}};
  });
  // Reaching the limit is not an error: after 3 steps the last output is returned.
  EXPECT_EQ((*call(swarm_loop("a", pool_of({never}), 3), nullptr))["n"], 3);
  // A limit of 0 hands the input back without calling the agent, which is why the input count
  // below is still 3.
  EXPECT_EQ(*call(swarm_loop("a", pool_of({never}), 0), "as is"), "as is");
  EXPECT_EQ(never->inputs.size(), 3u);
}

TEST(Swarm, HandoffMovesTheLoopToTheNamedAgent) {
  auto triage = std::make_shared<Recorder>("triage", [](const json::Value&, int) -> Result<json::Value> {
    return handoff_to("billing");
  });
  auto billing = std::make_shared<Recorder>("billing", [](const json::Value& in, int) -> Result<json::Value> {
    return json::Value{{"done", true}, {"got", in}};
  });
  auto r = call(swarm_loop("triage", pool_of({triage, billing}), 8), "refund please");
  ASSERT_TRUE(r);
  // The next agent receives the whole handoff message as its input, not the payload inside it nor
  // the original request.
  EXPECT_EQ((*r)["got"], handoff_to("billing"));
  EXPECT_EQ(triage->inputs.size(), 1u);
  EXPECT_EQ(billing->inputs.size(), 1u);

  auto lost = std::make_shared<Recorder>("lost", [](const json::Value&, int) -> Result<json::Value> {
    // The target is not in the pool, so the swarm fails with its name instead of going on with the
    // current agent.
    return json::Value{{"Handoff", {{"target", "nobody"}}}};
  });
  auto failed = call(swarm_loop("lost", pool_of({lost}), 8), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "workflow error: unknown agent: nobody");
}

TEST(Swarm, StepsRunUnderTheCallersContext) {
  // A plain 0 is neither done nor a handoff, so nothing but a limit can end this loop.
  auto agent = std::make_shared<Recorder>("a", [](const json::Value&, int) -> Result<json::Value> { return 0; });
  CallContext caller = CallContext::defaults();
  caller.agent_id = "boss";
  caller.tokens.remaining = 77;
  // Lower than the swarm's limit of 5, so the budget runs out first. The two steps see 1 and 0
  // iterations left, and a third is refused before the agent is called.
  caller.iterations.remaining = 2;
  auto r = call(swarm_loop("a", pool_of({agent}), 5), nullptr, caller);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "budget exceeded: iterations");
  ASSERT_EQ(agent->contexts.size(), 2u);
  EXPECT_EQ(agent->contexts[0].agent_id, std::optional<std::string>("boss"));
  EXPECT_EQ(agent->contexts[0].tokens.remaining, 77u);
  EXPECT_EQ(agent->contexts[0].iterations.remaining, 1u);
  EXPECT_EQ(agent->contexts[1].iterations.remaining, 0u);

  // An agent's error ends the loop at once and reaches the caller unchanged.
  auto failing = std::make_shared<Recorder>("f", [](const json::Value&, int) -> Result<json::Value> {
    return AgentError::tool("boom");
  });
  EXPECT_EQ(call(swarm_loop("f", pool_of({failing}), 5), nullptr).error().display(), "tool invocation failed: boom");
}

MemoryItem item(MemoryNamespace ns, std::int64_t ts, std::string id) {
  MemoryItem it;
  it.id = std::move(id);
  it.namespace_ = std::move(ns);
  it.timestamp_ms = ts;
  return it;
}

// A refusal becomes a one-element list with the error text, so it can be compared in the same way
// as a list of ids.
std::vector<std::string> ids(const Result<std::vector<MemoryItem>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().display()};
  for (const auto& i : *r) out.push_back(i.id);
  return out;
}

std::string put(NamespacedMemory& view, MemoryItem it) {
  auto r = run(view.put(std::move(it)));
  return r ? "ok" : r.error().display();
}

TEST(NamespacedMemory, WritesFollowTheScopeRules) {
  struct Case {
    std::optional<std::string> team;
    bool allow_team_write;
    MemoryNamespace ns;
    const char* outcome;
  };
  const auto agent = [](const char* id) { return MemoryNamespace::agent(AgentId(id)); };
  const auto team = [](const char* id) { return MemoryNamespace::team(TeamId(id)); };
  // A team write needs both the flag and a matching team: the flag with another team, or with no
  // team, is still refused. Org memory is refused even with the flag set.
  const Case cases[] = {
      {std::nullopt, false, agent("a1"), "ok"},
      {std::nullopt, false, agent("a2"), "policy denied: agent a1 cannot write to a2"},
      {"t1", false, team("t1"), "policy denied: write to team namespace t1 denied"},
      {"t1", true, team("t1"), "ok"},
      {"t1", true, team("t2"), "policy denied: write to team namespace t2 denied"},
      {std::nullopt, true, team("t1"), "policy denied: write to team namespace t1 denied"},
      {"t1", true, MemoryNamespace::org(OrgId("o1")), "policy denied: agents cannot write to org-level memory"},
  };
  for (const Case& c : cases) {
    // A new store for each row, so its size shows whether this one write got through; a refused
    // write must leave it empty.
    auto inner = std::make_shared<memory::InMemoryStore>();
    NamespacedMemory view("o1", "a1", inner, c.team, c.allow_team_write);
    EXPECT_EQ(put(view, item(c.ns, 1, "x")), c.outcome) << c.ns.debug();
    EXPECT_EQ(inner->size(), std::string(c.outcome) == "ok" ? 1u : 0u);
  }
}

TEST(NamespacedMemory, ReadsCascadeWithinScopeOverTheSharedParent) {
  auto parent = std::make_shared<memory::InMemoryStore>();
  // Written straight to the store, past the view's rules; this is how an org item can exist at all
  // when views refuse to write one.
  parent->put_now(item(MemoryNamespace::agent(AgentId("a1")), 10, "a10"));
  parent->put_now(item(MemoryNamespace::agent(AgentId("a1")), 30, "a30"));
  parent->put_now(item(MemoryNamespace::team(TeamId("t1")), 20, "t20"));
  parent->put_now(item(MemoryNamespace::org(OrgId("o1")), 40, "o40"));
  parent->put_now(item(MemoryNamespace::agent(AgentId("a2")), 50, "b50"));
  // The team write flag is left out, and the view can still read its team's items.
  NamespacedMemory view("o1", "a1", parent, "t1");

  // Reading the agent namespace merges agent, team and org items, newest first. The limit applies
  // to the merged list, so 2 gives o40 and a30; b50 is newer but belongs to another agent.
  EXPECT_EQ(ids(run(view.list(MemoryNamespace::agent(AgentId("a1")), 2))), (std::vector<std::string>{"o40", "a30"}));
  EXPECT_EQ(ids(run(view.list(MemoryNamespace::agent(AgentId("a1")), 9))),
            (std::vector<std::string>{"o40", "a30", "t20", "a10"}));
  // The cascade starts from the agent namespace only; asking for the team or the org returns that
  // level alone.
  EXPECT_EQ(ids(run(view.list(MemoryNamespace::team(TeamId("t1")), 9))), (std::vector<std::string>{"t20"}));
  EXPECT_EQ(ids(run(view.list(MemoryNamespace::org(OrgId("o1")), 9))), (std::vector<std::string>{"o40"}));

  struct Refusal {
    MemoryNamespace ns;
    const char* message;
  };
  // For each level, a namespace outside the view's own scope is refused with an error rather than
  // returned as an empty list.
  const Refusal refusals[] = {
      {MemoryNamespace::agent(AgentId("a2")), "policy denied: agent a1 cannot read a2"},
      {MemoryNamespace::team(TeamId("t2")), "policy denied: read of team namespace t2 denied"},
      {MemoryNamespace::org(OrgId("o2")), "policy denied: read of org namespace o2 denied"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(ids(run(view.list(r.ns, 9))), std::vector<std::string>{"error: " + std::string(r.message)});

  // A second view of the same organisation over the same parent writes where the first reads.
  NamespacedMemory mate("o1", "a3", parent, "t1", true);
  EXPECT_EQ(put(mate, item(MemoryNamespace::team(TeamId("t1")), 60, "t60")), "ok");
  // At time 60 the new team item is the newest in scope, so a limit of 1 returns it ahead of o40.
  EXPECT_EQ(ids(run(view.list(MemoryNamespace::agent(AgentId("a1")), 1))), (std::vector<std::string>{"t60"}));
  // A fresh view has a store of its own.
  EXPECT_EQ(ids(run(NamespacedMemory::create("o1", "a1")->list(MemoryNamespace::agent(AgentId("a1")), 9))),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvo::org
