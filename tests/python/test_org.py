"""The org submodule: builders, routers, the active slot, the swarm loop and organisation memory."""
import pytest

from kelvo_agents._native import callable as kc
from kelvo_agents._native import core, errors, memory, org, strategy


def named(label):
    """A callable labelled `label` that answers its label."""
    return kc.lambda_(lambda x, ctx: label, label)


def test_registration_and_text_forms():
    names = [n for n in vars(org) if not n.startswith("__")]
    assert names == ["Team", "Department", "Org", "OrgRoutingStrategyHandle", "ActiveAgent", "round_robin_router",
                     "load_aware_router", "capability_match_router", "namespaced_memory", "swarm_loop"]
    assert repr(org.Team("t1")) == "Team(id=t1, children=0, label=t1)"
    assert org.Team.__text_signature__ == "(id, label=None)"
    slot = org.ActiveAgent("alpha")
    assert slot.get() == "alpha"
    slot.set("beta")
    assert (slot.get(), repr(slot)) == ("beta", "ActiveAgent(current=beta)")
    with pytest.raises(TypeError, match="No constructor defined for OrgRoutingStrategyHandle"):
        org.OrgRoutingStrategyHandle()


@pytest.mark.asyncio
async def test_team_round_robin_and_snapshots():
    team = org.Team("t1")
    for i in (1, 2, 3):
        team.add_agent(f"a{i}", named(f"a{i}"))
    built = team.build()
    assert [await built.call({}) for _ in range(4)] == ["a1", "a2", "a3", "a1"]
    assert built.label == "t1"
    assert await team.build().call({}) == "a1"  # a new default router per build
    team.add_agent("a4", named("a4"))
    assert repr(team) == "Team(id=t1, children=4, label=t1)"

    shared = org.round_robin_router()
    t_a, t_b = org.Team("a"), org.Team("b")
    for t in (t_a, t_b):
        t.routing(shared)
        t.add_agent("x", named(t.id + "1"))
        t.add_agent("y", named(t.id + "2"))
    assert [await t_a.build().call(None), await t_b.build().call(None)] == ["a1", "b2"]


@pytest.mark.asyncio
async def test_empty_units_fail_with_their_label():
    with pytest.raises(errors.AgentError, match="^internal: Support: no children$"):
        await org.Team("t1", "Support").build().call({})
    assert org.Team("t1", "Support").build().label == "t1"
    with pytest.raises(errors.AgentError, match="^internal: d1: no children$"):
        await org.Department("d1").build().call({})


@pytest.mark.asyncio
@pytest.mark.parametrize("request_, child", [
    ({"route": "SUPPORT"}, "Tech Support"),
    ({"route": "legal"}, "Billing Team"),
    ({}, "Billing Team"),
    ({"route": 3}, "Billing Team"),
    ("SUPPORT", "Billing Team"),
    (["SUPPORT"], "Billing Team"),
])
async def test_department_capability_routing(request_, child):
    dept = org.Department("d1")
    dept.add_team("Billing Team", named("Billing Team"))
    dept.add_child("Tech Support", named("Tech Support"))
    assert await dept.build().call(request_) == child


@pytest.mark.asyncio
async def test_nested_units_and_load_aware_router():
    team = org.Team("t")
    team.routing(org.load_aware_router(size=5))
    for i in (1, 2, 3):
        team.add_agent(f"billing-{i}", named(f"b{i}"))
    dept = org.Department("d")
    dept.add_team("billing", team.build())
    dept.add_team("support", named("support"))
    o = org.Org("o")
    o.add_department("all", dept.build())
    built = o.build()
    assert [await built.call({"route": "BILL"}) for _ in range(4)] == ["b1", "b2", "b3", "b1"]
    assert await built.call({"route": "support"}) == "support"


ROUTES = [{"route": "support"}, {"route": "legal"}, {}, {"route": "billing"}, {"route": "x"}]


async def routed(router):
    dept = org.Department("d")
    dept.routing(router)
    for label in ("Billing Team", "Tech Support", "Legal"):
        dept.add_team(label, named(label))
    built = dept.build()
    return [await built.call(r) for r in ROUTES]


@pytest.mark.asyncio
@pytest.mark.parametrize("plain, given", [
    (lambda: org.load_aware_router(size=3), lambda: org.load_aware_router(size=3, metric="latency")),
    (lambda: org.capability_match_router(),
     lambda: org.capability_match_router({"Legal": ["support", "billing"], "Tech Support": ["x"]})),
], ids=["load_aware_router metric", "capability_match_router map"])
async def test_router_arguments_that_change_nothing(plain, given):
    assert await routed(given()) == await routed(plain())


def test_router_argument_checks_and_policies():
    assert repr(org.capability_match_router({"a": ["x", "y"]})) == "OrgRoutingStrategyHandle"
    with pytest.raises(TypeError, match="^argument 'capability_map': "):
        org.capability_match_router({"a": "x"})
    with pytest.raises(OverflowError):
        org.load_aware_router(-1)
    with pytest.raises(TypeError, match="^argument 'agent': "):
        org.Team("t").add_agent("x", "not a callable")
    o = org.Org("o")
    own = strategy.Policy(max_tokens_per_call=500, allowed_models=["a", "b"])
    o.policy(own)
    assert repr(o.resolved_policy()) == repr(own)
    parent = strategy.Policy(max_tokens_per_call=200, allowed_models=["b"])
    o.parent_policy(parent)
    assert repr(o.resolved_policy()) == repr(parent.narrow(own))


def counter_agent(label, done_at=None, handoff=None):
    calls = []

    def run(x, ctx):
        calls.append(x)
        n = len(calls)
        if handoff is not None:
            return {"Command": {"Handoff": {"target": handoff, "payload": n}}}
        return {"agent": label, "n": n, "done": n == done_at}

    return kc.lambda_(run, label), calls


@pytest.mark.asyncio
async def test_swarm_loop_steps_done_and_handoff():
    a, a_calls = counter_agent("a", done_at=2)
    swarm = org.swarm_loop("a", [a])
    assert swarm.label == "swarm:a"
    assert await swarm.call("go") == {"agent": "a", "n": 2, "done": True}
    assert a_calls[0] == "go" and a_calls[1] == {"agent": "a", "n": 1, "done": False}
    assert await org.swarm_loop("a", [a], max_steps=0).call("same") == "same"

    never, never_calls = counter_agent("n")
    assert (await org.swarm_loop("n", [never], max_steps=3).call(None))["n"] == 3

    triage, triage_calls = counter_agent("triage", handoff="billing")
    billing, billing_calls = counter_agent("billing", done_at=1)
    result = await org.swarm_loop("triage", [triage, billing]).call("refund")
    assert result == {"agent": "billing", "n": 1, "done": True}
    assert len(triage_calls) == 1 and billing_calls == [{"Command": {"Handoff": {"target": "billing", "payload": 1}}}]

    lost, _ = counter_agent("lost", handoff="nobody")
    with pytest.raises(errors.AgentError, match="^workflow error: unknown agent: nobody$"):
        await org.swarm_loop("lost", [lost]).call(None)


def test_swarm_loop_refusals():
    a, _ = counter_agent("a")
    for pool in ([], [a]):
        with pytest.raises(ValueError, match="^swarm_loop: initial_agent b not present in agents pool$"):
            org.swarm_loop("b", pool)
    with pytest.raises(TypeError, match="^argument 'agents': "):
        org.swarm_loop("a", "a")


def item(ns, ts, key):
    return core.MemoryItem(key, core.MemoryKind.episodic(), ns, {"k": key}, ts)


@pytest.mark.asyncio
async def test_namespaced_memory_scopes_over_the_parent():
    parent = memory.in_memory_store()
    a1 = core.MemoryNamespace.agent("a1")
    t1 = core.MemoryNamespace.team("t1")
    view = org.namespaced_memory(parent, a1, org_id="o1", team_id="t1", allow_team_write=True)
    await view.put(item(a1, 10, "a10"))
    await view.put(item(a1, 30, "a30"))
    await view.put(item(t1, 20, "t20"))
    for ns, message in [(core.MemoryNamespace.agent("a2"), "agent a1 cannot write to a2"),
                        (core.MemoryNamespace.team("t2"), "write to team namespace t2 denied"),
                        (core.MemoryNamespace.org("o1"), "agents cannot write to org-level memory")]:
        with pytest.raises(errors.AgentError, match=f"^policy denied: {message}$"):
            await view.put(item(ns, 1, "x"))
    # The items live in the parent, so another view of the team sees the team's items.
    mate = org.namespaced_memory(parent, core.MemoryNamespace.agent("a3"), org_id="o1", team_id="t1")
    assert [i.id for i in await mate.list(core.MemoryNamespace.agent("a3"), 5)] == ["t20"]
    assert [i.id for i in await view.list(a1, 2)] == ["a30", "t20"]
    assert [i.id for i in await view.list(t1, 5)] == ["t20"]
    with pytest.raises(errors.AgentError, match="^policy denied: agent a3 cannot read a1$"):
        await mate.list(a1, 5)
    with pytest.raises(ValueError, match='^namespaced_memory requires an Agent namespace, got Team\\(TeamId\\("t1"\\)\\)$'):
        org.namespaced_memory(parent, t1)
    lone = org.namespaced_memory(parent, a1)
    with pytest.raises(errors.AgentError, match="^policy denied: write to team namespace t1 denied$"):
        await lone.put(item(t1, 1, "x"))
    assert await lone.list(core.MemoryNamespace.org("default"), 5) == []


@pytest.mark.asyncio
async def test_unit_policies_cap_what_children_are_offered():
    show_ctx = kc.lambda_(lambda x, ctx: ctx, "ctx")
    team = org.Team("t")
    team.add_agent("ctx", show_ctx)
    team.policy(strategy.Policy(max_tokens_per_call=100, max_money_micro_usd_per_call=5000))
    seen = await team.build().call(None, {"tokens": 500})
    assert (seen["tokens_remaining"], seen["money_micro_usd_remaining"]) == (100, 5000)
    assert (await team.build().call(None, {"tokens": 50}))["tokens_remaining"] == 50
    o = org.Org("o")
    o.add_child("t", team.build())
    o.parent_policy(strategy.Policy(max_tokens_per_call=20))
    assert (await o.build().call(None))["tokens_remaining"] == 20


@pytest.mark.asyncio
async def test_swarm_steps_run_under_the_callers_context():
    show_ctx = kc.lambda_(lambda x, ctx: ctx, "ctx")
    seen = await org.swarm_loop("ctx", [show_ctx], max_steps=2).call(None, {"agent_id": "boss", "tokens": 77,
                                                                           "iterations": 5})
    assert (seen["agent_id"], seen["tokens_remaining"], seen["iterations_remaining"]) == ("boss", 77, 3)
    with pytest.raises(errors.AgentError, match="^budget exceeded: iterations$"):
        await org.swarm_loop("ctx", [show_ctx], max_steps=3).call(None, {"iterations": 2})


@pytest.mark.parametrize("obj, doc", [
    (org.Team, "Builder for a `Team` (mid-level org unit). Configure via\n`.add_agent(label, callable)`, "
               "`.routing(handle)`,\n`.policy(policy)`, `.grant_toolset(id)`, then `.build()` to obtain\n"
               "a dispatch-ready `Callable`."),
    (org.Department, "Builder for a `Department`. Same shape as `Team` but holds teams\n(or any `Callable`s) as children."),
    (org.Org, "Builder for an `Org` (top-level unit). Adds an optional\n`parent_policy` for policy narrowing."),
    (org.ActiveAgent, "Shared mutable slot used by swarm/network patterns to indicate\nwhich agent should run next."),
    (org.Team.add_agent, "Add a child agent (or any `Callable`) under `label`."),
    (org.Team.build, "Freeze the builder into a `Callable` dispatch handle."),
    (org.Department.add_child, "Alias for `add_team` \u2014 accepts any `Callable`."),
    (org.Org.resolved_policy, "Returns the policy resolved against the parent policy (if any).\n"
                              "Mirrors `Org::resolved_policy()`."),
])
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc
