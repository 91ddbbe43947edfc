"""The `core` submodule: identifiers, budgets, memory records, usage and finish reasons."""
import math
import subprocess
import sys
import time

import pytest

from kelvo_agents._native import core, errors

ID_CLASSES = [
    ("AgentId", "agent-"), ("TeamId", "team-"), ("DepartmentId", "dept-"), ("OrgId", "org-"),
    ("WorkflowId", "wf-"), ("HarnessId", "harness-"), ("ToolId", "tool-"), ("ToolSetId", "toolset-"),
    ("SkillId", "skill-"), ("PersonaId", "persona-"), ("RunId", "run-"),
]


def test_core_registers_its_classes_in_order():
    assert core.__all__ == [n for n, _ in ID_CLASSES] + [
        "TokenBudget", "TimeBudget", "MoneyBudget", "IterationBudget",
        "MemoryNamespace", "MemoryKind", "MemoryItem", "MemoryChunk", "TokenUsage", "FinishReason",
    ]


@pytest.mark.parametrize("name,prefix", ID_CLASSES)
def test_identifier_family(name, prefix):
    cls = getattr(core, name)
    assert cls.__module__ == "kelvo_agents._native.core"
    assert cls.__text_signature__ == "(value)"
    assert cls.__doc__ == ""
    a, b = cls.generate(), cls.generate()
    assert type(a) is cls and a != b
    uuid = a.value[len(prefix):]
    assert a.value.startswith(prefix) and len(uuid) == 36
    assert uuid[14] == "4" and uuid[19] in "89ab" and uuid == uuid.lower()
    assert cls("x") == cls("x") and not (cls("x") != cls("x")) and cls("x") != cls("y")
    assert str(cls("")) == "" and repr(cls("")) == f'{name}("")'


def test_identifier_equality_hash_and_repr_rules():
    a, t = core.AgentId("abc"), core.TeamId("abc")
    assert a != t and a != "abc"
    assert hash(a) == hash(t)
    assert {core.AgentId("k"): 1}[core.AgentId("k")] == 1
    with pytest.raises(TypeError):
        a < core.AgentId("b")
    weird = core.AgentId('q"\\\n\t\x00\u0301é\'')
    assert repr(weird) == 'AgentId("q\\"\\\\\\n\\t\\0\\u{301}é\'")'
    assert weird.value == 'q"\\\n\t\x00\u0301é\''
    with pytest.raises(TypeError, match="^argument 'value': "):
        core.AgentId(None)


def test_identifier_hash_is_stable_across_processes():
    code = "from kelvo_agents._native import core; print(hash(core.AgentId('stable')))"
    runs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
            for _ in range(2)}
    assert runs == {f"{hash(core.AgentId('stable'))}\n"}


def test_token_budget_spend_reserve_release():
    b = core.TokenBudget(100)
    b.consume(100)
    assert b.remaining == 0
    with pytest.raises(errors.BudgetExhausted, match="^token budget exceeded$"):
        b.consume(1)
    b.consume(0)
    b = core.TokenBudget(100)
    b.reserve(30)
    assert (b.remaining, b.reserved) == (70, 30)
    with pytest.raises(errors.BudgetExhausted):
        b.consume(71)
    with pytest.raises(errors.BudgetExhausted, match="^token budget exceeded$"):
        b.reserve(71)
    b.release(50)
    assert (b.remaining, b.reserved) == (100, 0)
    assert repr(core.TokenBudget(5)) == "TokenBudget(remaining=5, reserved=0)"


def test_token_budget_split():
    b = core.TokenBudget(8000)
    b.reserve(2)
    parts = b.split(3)
    assert [(p.remaining, p.reserved) for p in parts] == [(2666, 0)] * 3
    assert (b.remaining, b.reserved) == (7998, 2)
    parts[0].consume(6)
    assert parts[1].remaining == 2666
    assert b.split(0) == []


@pytest.mark.parametrize("make,exc", [
    (lambda: core.TokenBudget(-1), OverflowError),
    (lambda: core.TokenBudget(2**32), OverflowError),
    (lambda: core.TokenBudget("1"), TypeError),
    (lambda: core.TokenBudget(None), TypeError),
    (lambda: core.TimeBudget(2**64), OverflowError),
    (lambda: core.IterationBudget(1.0), TypeError),
    (lambda: core.MoneyBudget("x"), TypeError),
])
def test_budget_argument_errors(make, exc):
    with pytest.raises(exc):
        make()


def test_time_money_iteration_budgets():
    assert core.TokenBudget(4294967295).remaining == 4294967295
    t = core.TimeBudget(0)
    t.consume_ms(0)
    with pytest.raises(errors.BudgetExhausted, match="^time budget exceeded$"):
        core.TimeBudget(10).consume_ms(11)
    assert repr(core.TimeBudget(250)) == "TimeBudget(remaining_ms=250)"
    cases = [(1.0, 1000000), (2.01, 2009999), (1.1, 1100000), (-3.0, 0), (math.nan, 0),
             (math.inf, 18446744073709551615), (1, 1000000)]
    for usd, micro in cases:
        assert core.MoneyBudget(usd).remaining_micro_usd == micro, usd
    m = core.MoneyBudget(0.5)
    m.consume_micro(500000)
    assert m.remaining_usd == 0.0
    with pytest.raises(errors.BudgetExhausted, match="^money budget exceeded$"):
        m.consume_micro(1)
    assert repr(core.MoneyBudget(1.5)) == "MoneyBudget(remaining_usd=1.500000)"
    it = core.IterationBudget(2)
    it.consume_one()
    it.consume_one()
    with pytest.raises(errors.BudgetExhausted, match="^iteration budget exceeded$"):
        it.consume_one()
    assert repr(core.IterationBudget(8)) == "IterationBudget(remaining=8)"


def test_memory_kind():
    assert core.MemoryKind("working").name == "working"
    assert core.MemoryKind.semantic() == core.MemoryKind("semantic")
    assert core.MemoryKind.semantic() != "semantic"
    assert repr(core.MemoryKind.working()) == 'MemoryKind("working")'
    with pytest.raises(TypeError):
        hash(core.MemoryKind.semantic())
    for bad in ["Working", ""]:
        with pytest.raises(ValueError, match=f'^unknown memory kind: "{bad}"$'):
            core.MemoryKind(bad)
    with pytest.raises(TypeError, match="^argument 'name': "):
        core.MemoryKind(1)


def test_memory_namespace():
    ns = core.MemoryNamespace.org("acme")
    assert (ns.scope, ns.id) == ("org", "acme")
    assert repr(ns) == 'MemoryNamespace(org="acme")'
    assert core.MemoryNamespace.agent("a") != core.MemoryNamespace.agent("a")
    with pytest.raises(TypeError, match="^No constructor defined for MemoryNamespace$"):
        core.MemoryNamespace()


def test_memory_item():
    ns = core.MemoryNamespace.agent("a1")
    before = int(time.time() * 1000)
    item = core.MemoryItem("m1", core.MemoryKind.episodic(), ns, ("x", {"b": 1, "a": 2}))
    after = int(time.time() * 1000)
    assert before <= item.timestamp_ms <= after
    assert item.payload == ["x", {"a": 2, "b": 1}]
    assert list(item.payload[1]) == ["a", "b"]
    first = item.payload
    first.append("changed")
    assert item.payload == ["x", {"a": 2, "b": 1}]
    assert item.tags == []
    assert item.kind == core.MemoryKind.episodic()
    assert (item.namespace.scope, item.namespace.id) == ("agent", "a1")
    assert repr(item) == f'MemoryItem(id="m1", kind="episodic", ns_scope="agent", ts={item.timestamp_ms})'
    item = core.MemoryItem("m2", core.MemoryKind.working(), ns, None, timestamp_ms=0, tags=("t1", "t2"))
    assert item.timestamp_ms == 0 and item.tags == ["t1", "t2"] and item.payload is None


@pytest.mark.parametrize("kwargs,exc,prefix", [
    ({"kind": "episodic"}, TypeError, "argument 'kind': "),
    ({"namespace": "agent"}, TypeError, "argument 'namespace': "),
    ({"tags": "ab"}, TypeError, "argument 'tags': "),
    ({"timestamp_ms": 2**63}, OverflowError, ""),
    ({"payload": b"raw"}, TypeError, ""),
    ({"payload": float("nan")}, RuntimeError, "expected value at line 1 column 1"),
])
def test_memory_item_argument_errors(kwargs, exc, prefix):
    args = {"id": "m", "kind": core.MemoryKind.episodic(), "namespace": core.MemoryNamespace.team("t"),
            "payload": {}}
    args.update(kwargs)
    with pytest.raises(exc) as info:
        core.MemoryItem(**args)
    assert str(info.value).startswith(prefix)


def test_memory_chunk():
    c = core.MemoryChunk("src", "body", 0.1, 7)
    assert c.score == 0.10000000149011612
    assert (c.source_id, c.text, c.estimated_tokens) == ("src", "body", 7)
    assert repr(core.MemoryChunk("s", "t", 0.75, 3)) == 'MemoryChunk(source_id="s", score=0.750, est_tokens=3)'
    with pytest.raises(OverflowError):
        core.MemoryChunk("s", "t", 0.5, -1)


def test_token_usage():
    u = core.TokenUsage()
    assert (u.input_tokens, u.output_tokens, u.reasoning_tokens, u.cached_tokens, u.total_tokens) == (0, 0, 0, 0, 0)
    assert core.TokenUsage(10, 4, 3, 2).total_tokens == 14
    assert core.TokenUsage(4294967295, 1).total_tokens == 4294967296
    assert repr(core.TokenUsage(12, 5)) == "TokenUsage(input=12, output=5, reasoning=0, cached=0)"
    with pytest.raises(TypeError, match="^argument 'input_tokens': "):
        core.TokenUsage(input_tokens=None)
    with pytest.raises(OverflowError):
        core.TokenUsage(-1)


def test_finish_reason():
    assert core.FinishReason("stop") == core.FinishReason("stop")
    assert core.FinishReason("stop") != "stop"
    with pytest.raises(TypeError):
        core.FinishReason("stop") < core.FinishReason("stop")
    assert {core.FinishReason("length"): 1}[core.FinishReason("length")] == 1
    assert repr(core.FinishReason("tool_calls")) == 'FinishReason("tool_calls")'
    assert hash(core.FinishReason("error")) == hash(core.AgentId("error"))
    for bad in ["STOP", "", "tool_call"]:
        with pytest.raises(ValueError, match=f'^unknown finish reason: "{bad}"$'):
            core.FinishReason(bad)
