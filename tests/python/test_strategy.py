"""The strategy submodule: value classes, policies and their narrowing, strategy handles, and
(through the probe module's copy) the strategies built from guest factories."""
import asyncio

import pytest

import _native_probe as probe
from kelvo_agents import _native
from kelvo_agents._native import guest, strategy

P = probe.native
Callable = _native.callable.Callable


pytestmark = pytest.mark.usefixtures("clean_registries")


def test_submodule_layout():
    assert strategy.__all__ == [
        "Termination", "RoutingTarget", "SkillRef", "ToolRef", "Policy", "PolicyDecision", "MemoryStrategyHandle",
        "SkillStrategyHandle", "ToolStrategyHandle", "RoutingStrategyHandle", "PolicyStrategyHandle",
        "memory_strategy_from_factory", "skill_strategy_from_factory", "tool_strategy_from_factory",
        "routing_strategy_from_factory", "policy_strategy_from_factory"]
    for name in strategy.__all__[:11]:
        assert getattr(strategy, name).__module__ == "kelvo_agents._native.strategy"


# ---------------------------------------------------------------------------------------
# Termination and PolicyDecision


def test_termination_values():
    c, d = strategy.Termination.continue_(), strategy.Termination.done("cap")
    assert (c.kind, c.reason, c.is_done(), repr(c)) == ("continue", None, False, "Termination(continue)")
    assert (d.kind, d.reason, d.is_done(), repr(d)) == ("done", "cap", True, 'Termination(done="cap")')
    assert repr(strategy.Termination.done('say "hi"\n')) == r'Termination(done="say \"hi\"\n")'
    assert strategy.Termination.__doc__ == "`Termination` \u2014 `Continue` or `Done(reason)`."
    with pytest.raises(TypeError, match="^No constructor defined for Termination$"):
        strategy.Termination()
    with pytest.raises(TypeError, match="^argument 'reason': "):
        strategy.Termination.done(None)


def test_policy_decision_values():
    a, d = strategy.PolicyDecision.allow(), strategy.PolicyDecision.deny("over budget")
    assert (a.kind, a.reason, repr(a)) == ("allow", None, "PolicyDecision(allow)")
    assert (d.kind, d.reason, repr(d)) == ("deny", "over budget", 'PolicyDecision(deny="over budget")')


@pytest.mark.parametrize("make, same, other", [
    (lambda: strategy.Termination.done("a"), lambda: strategy.Termination.done("a"),
     lambda: strategy.Termination.done("b")),
    (strategy.Termination.continue_, strategy.Termination.continue_, lambda: strategy.Termination.done("a")),
    (strategy.PolicyDecision.allow, strategy.PolicyDecision.allow, lambda: strategy.PolicyDecision.deny("x")),
    (lambda: strategy.PolicyDecision.deny("x"), lambda: strategy.PolicyDecision.deny("x"),
     lambda: strategy.PolicyDecision.deny("y")),
])
def test_verdicts_compare_by_value_only_with_their_own_class(make, same, other):
    v = make()
    assert v == same() and not (v != same())
    assert v != other() and not (v == other())
    foreign = strategy.PolicyDecision.allow() if isinstance(v, strategy.Termination) else strategy.Termination.continue_()
    assert v != "done" and v != foreign
    with pytest.raises(TypeError):
        v < same()
    with pytest.raises(TypeError):
        hash(v)


# ---------------------------------------------------------------------------------------
# SkillRef, ToolRef, RoutingTarget


def test_skill_ref():
    r = strategy.SkillRef("s1", 'say "x"')
    assert (r.id, r.name, r.priority) == ("s1", 'say "x"', 0)
    assert repr(r) == r'SkillRef(id="s1", name="say \"x\"", priority=0)'
    assert strategy.SkillRef("a", "b", priority=255).priority == 255
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            strategy.SkillRef("a", "b", bad)
    with pytest.raises(TypeError, match="^argument 'id': "):
        strategy.SkillRef(1, "b")


@pytest.mark.asyncio
async def test_tool_ref_and_routing_target_share_the_callable_they_were_given():
    c = _native.callable.lambda_(lambda v, ctx: v + 1, "inc")
    for value, text in [(strategy.ToolRef("t1", "calc", c), 'ToolRef(id="t1", name="calc")'),
                        (strategy.RoutingTarget("billing", c), 'RoutingTarget(label="billing")')]:
        assert repr(value) == text
        h = value.handle
        assert h is not c and h.label == "inc"
        assert await h.call(1) == 2
    with pytest.raises(TypeError, match="^argument 'handle': "):
        strategy.RoutingTarget("x", lambda v: v)


# ---------------------------------------------------------------------------------------
# Policy


def test_policy_construction_and_representation():
    p = strategy.Policy()
    assert (p.allowed_toolsets, p.allowed_models, p.max_tokens_per_call, p.max_money_micro_usd_per_call) == (
        None, None, None, None)
    assert repr(p) == "Policy(toolsets=any, models=any, tokens=None, micro_usd=None)"
    p = strategy.Policy(allowed_toolsets=("a", "b"), max_tokens_per_call=100, allowed_models=[])
    assert (p.allowed_toolsets, p.allowed_models, p.max_tokens_per_call) == (["a", "b"], [], 100)
    assert repr(p) == "Policy(toolsets=2, models=0, tokens=Some(100), micro_usd=None)"
    assert strategy.Policy(allowed_toolsets=None).allowed_toolsets is None
    assert strategy.Policy.narrow.__doc__.endswith("Narrow `self` against a child policy (intersection of grants).")


@pytest.mark.parametrize("kwargs, exc", [
    ({"allowed_toolsets": "ab"}, TypeError), ({"allowed_models": 3}, TypeError), ({"allowed_toolsets": [1]}, TypeError),
    ({"max_tokens_per_call": -1}, OverflowError), ({"max_tokens_per_call": 2**32}, OverflowError),
    ({"max_money_micro_usd_per_call": 2**64}, OverflowError),
])
def test_policy_refuses_bad_arguments(kwargs, exc):
    with pytest.raises(exc):
        strategy.Policy(**kwargs)


def grants(names):
    return {} if names is None else {"allowed_toolsets": names, "allowed_models": names}


@pytest.mark.parametrize("parent, child, expected", [
    (["a", "b"], ["b", "c", "b"], ["b", "b"]),
    (["a", "b"], None, ["a", "b"]),      # a child that sets no list inherits the parent's
    (None, ["x"], ["x"]),                # an unrestricted parent leaves the child's
    ([], ["x"], []),                     # a parent that grants nothing grants nothing
    (["a", "b"], [], []),                # a child that asks for nothing gets nothing
    (["a"], ["x"], []),                  # disjoint: nothing, never "everything"
    (None, None, None),
])
def test_narrow_never_grants_more_than_either_side(parent, child, expected):
    out = strategy.Policy(**grants(parent)).narrow(strategy.Policy(**grants(child)))
    assert out.allowed_toolsets == expected and out.allowed_models == expected


def test_an_empty_intersection_stays_empty_below_it():
    org = strategy.Policy(allowed_toolsets=["billing"])
    dept = strategy.Policy(allowed_toolsets=["search"])
    team = strategy.Policy()
    assert org.narrow(dept).narrow(team).allowed_toolsets == []


@pytest.mark.parametrize("parent, child, expected", [(1000, 4000, 1000), (None, 4000, 4000), (100, None, 100),
                                                     (None, None, None), (100, 50, 50)])
def test_narrow_takes_the_smaller_cap(parent, child, expected):
    out = strategy.Policy(max_tokens_per_call=parent, max_money_micro_usd_per_call=parent).narrow(
        strategy.Policy(max_tokens_per_call=child, max_money_micro_usd_per_call=child))
    assert (out.max_tokens_per_call, out.max_money_micro_usd_per_call) == (expected, expected)


def test_narrow_needs_a_policy():
    with pytest.raises(TypeError, match="^argument 'child': "):
        strategy.Policy().narrow({"allowed_toolsets": []})


# ---------------------------------------------------------------------------------------
# Factory functions: lookups and handles


@pytest.mark.parametrize("fn, kinds, handle", [
    ("tool_strategy_from_factory", ["strategy:tool", "tool"], "ToolStrategyHandle"),
    ("skill_strategy_from_factory", ["strategy:skill", "skill"], "SkillStrategyHandle"),
    ("memory_strategy_from_factory", ["strategy:memory", "memory"], "MemoryStrategyHandle"),
    ("routing_strategy_from_factory", ["strategy:routing"], "RoutingStrategyHandle"),
    ("policy_strategy_from_factory", ["strategy:policy"], "PolicyStrategyHandle"),
])
def test_factory_lookups(fn, kinds, handle):
    make = getattr(strategy, fn)
    assert make.__text_signature__ == "(key)"
    with pytest.raises(KeyError) as info:
        make("k")
    assert info.value.args[0] == f'no guest factory registered under ("{kinds[-1]}", "k")'
    for kind in kinds:
        guest.clear_factories()
        short = kind.removeprefix("strategy:")
        if kind.startswith("strategy:"):
            guest.register_strategy_factory(short, "k", object())
        else:
            getattr(guest, f"register_{kind}_factory")("k", object())
        h = make("k")
        assert type(h).__name__ == handle and repr(h) == handle
    guest.clear_factories()
    guest.register_callable_factory("k", object())
    with pytest.raises(KeyError):
        make("k")
    with pytest.raises(TypeError, match="^argument 'key': "):
        make(3)


# ---------------------------------------------------------------------------------------
# Factory strategies at work (called through the probe)


def register(kind, target, key="k"):
    P.guest.register_strategy_factory(kind, key, target)
    return getattr(P.strategy, f"{kind}_strategy_from_factory")(key)


@pytest.mark.asyncio
async def test_tool_strategy_select():
    seen = []
    calc = P.callable.lambda_(lambda v, ctx: v, "calc")

    class Tools:
        def select(self, ctx, budget):
            seen.append((ctx, budget))
            return (P.strategy.ToolRef(f"t{i}", n, calc) for i, n in enumerate(["a", "b"]))

    refs = await probe.select(register("tool", Tools()), "find it", 42)
    assert [(r.id, r.name, r.handle.label) for r in refs] == [("t0", "a", "calc"), ("t1", "b", "calc")]
    ctx, budget = seen[0]
    assert budget == {"remaining": 42}
    assert ctx["agent_id"] == "probe-agent" and ctx["turn"] == {"user": "find it", "history": []}


@pytest.mark.asyncio
async def test_tool_strategy_failures():
    class AsClass:  # a class with an instance method: called unbound
        def select(self, ctx, budget):
            return []

    class Dicts:
        def select(self, ctx, budget):
            return [{"id": "t"}]

    class NotIterable:
        def select(self, ctx, budget):
            return 5

    for target, start in [(AsClass, "internal: tool strategy select: TypeError: "),
                          (Dicts(), "internal: tool strategy refs: TypeError: 'dict' object cannot be converted to "
                                    "'ToolRef'"),
                          (NotIterable(), "internal: tool strategy refs: TypeError: ")]:
        with pytest.raises(P.errors.AgentError) as info:
            await probe.select(register("tool", target))
        assert str(info.value).startswith(start)


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, expected", [
    (None, []), ({"id": "s"}, []), ("s1", []),
    ([{"id": "s1"}, {"name": "x"}, 7, {"id": 3}], [("s1", "", 0)]),
    ([{"id": "a", "name": "A", "priority": 9}, {"id": "b", "name": 5, "priority": -1}], [("a", "A", 9), ("b", "", 0)]),
    # Oversized priorities saturate instead of wrapping to a small one.
    ([{"id": "big", "priority": 300}, {"id": "f", "priority": 2.5}], [("big", "", 255), ("f", "", 0)]),
])
async def test_skill_strategy_reads_leniently(answer, expected):
    class Skills:
        def applicable(self, ctx, budget):
            return answer

    assert await probe.applicable(register("skill", Skills())) == expected


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, expected", [
    ([{"source_id": "a"}], []),
    ([{"source_id": "a", "text": 5}], [("a", "", 0.0, 0)]),
    ([{"source_id": "a", "text": "t", "score": 0.5, "estimated_tokens": 3}, {"text": "no id"}],
     [("a", "t", 0.5, 3)]),
    ([{"source_id": "a", "text": "t", "score": "high", "estimated_tokens": 2**40}], [("a", "t", 0.0, 2**32 - 1)]),
    ({"source_id": "a", "text": "t"}, []),
])
async def test_memory_strategy_reads_leniently(answer, expected):
    class Memory:
        async def retrieve(self, ctx, budget):
            await asyncio.sleep(0)
            return answer

    assert await probe.retrieve(register("memory", Memory())) == expected


@pytest.mark.asyncio
async def test_memory_strategy_store_and_failures():
    stored = []

    class Memory:
        def store(self, item):
            stored.append(item)
            return object()  # not convertible, and not read

        async def retrieve(self, ctx, budget):
            raise ValueError("bad")

    handle = register("memory", Memory())
    item = P.core.MemoryItem("m1", P.core.MemoryKind.semantic(), P.core.MemoryNamespace.team("t1"), {"x": 1},
                             timestamp_ms=5, tags=["a"])
    assert await probe.store(handle, item) is None
    assert stored == [{"id": "m1", "kind": "semantic", "namespace": {"scope": "team", "id": "t1"},
                       "payload": {"x": 1}, "timestamp_ms": 5, "tags": ["a"]}]
    assert list(stored[0]) == ["id", "kind", "namespace", "payload", "timestamp_ms", "tags"]
    with pytest.raises(P.errors.AgentError) as info:
        await probe.retrieve(handle)
    assert str(info.value) == "internal: await: ValueError: bad"

    class Broken:
        def store(self, item):
            raise KeyError("k")

        def retrieve(self, ctx, budget):
            return [float("nan")]

    handle = register("memory", Broken())
    with pytest.raises(P.errors.AgentError, match=r"^internal: memory strategy store: KeyError: 'k'$"):
        await probe.store(handle, item)
    with pytest.raises(P.errors.AgentError, match="^internal: memory strategy result: RuntimeError: "):
        await probe.retrieve(handle)


@pytest.mark.asyncio
async def test_a_factory_function_target_is_called_for_every_operation():
    made = []

    def factory():
        made.append(1)

        class Skills:
            def applicable(self, ctx, budget):
                return [{"id": f"s{len(made)}"}]

        return Skills()

    handle = register("skill", factory)
    assert await probe.applicable(handle) == [("s1", "", 0)]
    assert await probe.applicable(handle) == [("s2", "", 0)]


@pytest.mark.asyncio
async def test_routing_strategy():
    target = P.callable.lambda_(lambda v, ctx: v, "billing-agent")

    class Router:
        async def route(self, ctx):
            return P.strategy.RoutingTarget("billing:" + ctx["turn"]["user"], target)

    label, handle = await probe.route(register("routing", Router()), "refund")
    assert label == "billing:refund" and handle.label == "billing-agent"

    class Wrong:
        def route(self, ctx):
            return "billing"

    with pytest.raises(P.errors.AgentError, match="^internal: routing strategy result: TypeError: 'str' object"):
        await probe.route(register("routing", Wrong()))


def test_policy_strategy():
    seen = []

    class Judge:
        def evaluate(self, policy, subject):
            seen.append((policy.allowed_toolsets, policy.max_tokens_per_call, subject))
            if subject is None:
                return P.strategy.PolicyDecision.allow()
            return P.strategy.PolicyDecision.deny(f"no {subject}")

    handle = register("policy", Judge())
    policy = P.strategy.Policy(allowed_toolsets=["a"], max_tokens_per_call=9)
    assert probe.evaluate(handle, policy) == ("allow", None)
    assert probe.evaluate(handle, policy, "search") == ("deny", "no search")
    assert seen == [(["a"], 9, None), (["a"], 9, "search")]

    class Plain:
        def evaluate(self, policy, subject):
            return "deny"

    class Async:
        async def evaluate(self, policy, subject):
            return P.strategy.PolicyDecision.allow()

    for target in (Plain(), Async()):
        with pytest.raises(P.errors.AgentError, match="^internal: policy strategy: TypeError: "):
            probe.evaluate(register("policy", target), policy)
