"""The agent submodule: specs, budgets and agent turns against the mock client."""
import asyncio
import math

import pytest

from kelvo_agents._native import agent, core, errors, guest, tool

MOCK_TEXT = "[mock] PyAgent.run_turn smoke response"


class Instruction:
    def __init__(self):
        self.calls = []

    def render(self, ctx, budget):
        self.calls.append((ctx, budget))
        return {"system_prompt": "You are terse.", "estimated_tokens": 4}


class Memory:
    def __init__(self):
        self.stored = []

    async def retrieve(self, ctx, budget):
        await asyncio.sleep(0)
        return [{"source_id": "m1", "text": "earlier", "score": 0.5, "estimated_tokens": 2}]

    def store(self, item):
        self.stored.append(item)


class Skills:
    def applicable(self, ctx, budget):
        return [{"id": "s1", "name": "summarise"}]


@pytest.fixture
def registered():
    guest.clear_factories()
    parts = {"instruction": Instruction(), "memory": Memory(), "skill": Skills()}
    for kind, target in parts.items():
        guest.register_strategy_factory(kind, "k", target)
    yield parts
    guest.clear_factories()


def make(**kwargs):
    return agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "k", "k", "k", **kwargs)


def test_spec_defaults_and_budgets():
    spec = agent.AgentSpec("a", "m")
    assert (spec.max_iterations, spec.token_budget, spec.time_budget_ms, spec.money_budget_usd) == (8, 8000, 60000, 1.0)
    assert repr(spec) == "AgentSpec(id=a, model=m, max_iter=8, tokens=8000)"
    assert repr(agent.AgentSpec("a", "m", money_budget_usd=2.5).default_budgets()) == \
        "AgentBudgets(tokens=8000, time_ms=60000, money_uusd=2500000, iter=8)"
    for usd, micro in [(-1.0, 0), (math.nan, 0), (1e30, 18446744073709551615)]:
        assert f"money_uusd={micro}," in repr(agent.AgentSpec("a", "m", money_budget_usd=usd).default_budgets())
    assert repr(agent.AgentBudgets.defaults()) == "AgentBudgets(tokens=8000, time_ms=60000, money_uusd=1000000, iter=8)"
    with pytest.raises(OverflowError):
        agent.AgentSpec("a", "m", max_iterations=-1)
    with pytest.raises(OverflowError):
        agent.AgentSpec("a", "m", token_budget=2**32)
    assert agent.AgentSpec("a", "m", max_iterations=4294967295).max_iterations == 4294967295


def test_agent_budgets_copy_their_inputs():
    t = core.TokenBudget(100)
    t.reserve(30)
    b = agent.AgentBudgets(t, core.TimeBudget(10), core.MoneyBudget(0.5), core.IterationBudget(2))
    assert repr(b) == "AgentBudgets(tokens=70, time_ms=10, money_uusd=500000, iter=2)"
    t.consume(70)
    first, second = b.tokens, b.tokens
    assert first is not second and first.remaining == 70
    first.consume(5)
    assert b.tokens.remaining == 70
    with pytest.raises(TypeError, match="^argument 'tokens': "):
        agent.AgentBudgets(core.TimeBudget(1), core.TimeBudget(1), core.MoneyBudget(1), core.IterationBudget(1))


def test_class_docstrings():
    assert agent.Agent.__doc__ == ("Runnable agent. Build via [`PyAgent::from_spec`]; drive with the\n"
                                   "async [`PyAgent::run_turn`] coroutine.")
    assert agent.AgentBudgets.__doc__ == "Bundle of the four budgets passed to `Agent.run_turn`."
    assert agent.AgentBudgets.__text_signature__ == "(tokens, time, money, iterations)"


def test_classes_without_constructors():
    for cls in (agent.Agent, agent.TurnResult):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


@pytest.mark.asyncio
async def test_run_turn_end_to_end(registered):
    a = make()
    assert repr(a) == "Agent(id=a1)" and a.id == "a1"
    r = await a.run_turn("hi")
    assert r.text == MOCK_TEXT
    assert (r.usage.input_tokens, r.usage.output_tokens) == (0, 10)
    assert r.finish_reason == core.FinishReason("stop")
    assert r.tool_calls == []
    assert repr(r) == ("TurnResult(text=[mock] PyAgent.run_turn smoke response, usage=TokenUsage { input_tokens: 0, "
                       "output_tokens: 10, reasoning_tokens: 0, cached_tokens: 0 }, tool_calls=0)")
    ctx, budget = registered["instruction"].calls[0]
    assert ctx["agent_id"] == "a1" and ctx["turn"]["user"] == "hi"
    stored = registered["memory"].stored
    assert len(stored) == 1 and stored[0]["kind"] == "episodic"


@pytest.mark.asyncio
async def test_concurrent_turns(registered):
    a = make()
    results = await asyncio.gather(*(a.run_turn(f"q{i}") for i in range(50)))
    assert all(r.text == MOCK_TEXT for r in results)
    assert len(registered["memory"].stored) == 50


@pytest.mark.asyncio
async def test_turn_failure_raises_agent_error(registered):
    class Broken:
        def render(self, ctx, budget):
            raise ValueError("no prompt")

    guest.register_strategy_factory("instruction", "bad", Broken())
    a = agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "bad", "k", "k")
    with pytest.raises(errors.AgentError) as info:
        await a.run_turn("hi")
    assert type(info.value) is errors.AgentError
    assert str(info.value) == "strategy resolution failed: guest instruction bad: ValueError: no prompt"
    assert (await make().run_turn("again")).text == MOCK_TEXT


def test_from_spec_resolution_order_and_errors(registered):
    spec = agent.AgentSpec("a1", "m")
    with pytest.raises(KeyError, match="no instruction strategy registered with key nope"):
        agent.Agent.from_spec(spec, "nope", "nope", "nope", inference_provider="nope")
    with pytest.raises(KeyError, match="no memory strategy registered with key nope"):
        agent.Agent.from_spec(spec, "k", "nope", "k")
    with pytest.raises(KeyError, match="no persona registered with key p"):
        agent.Agent.from_spec(spec, "k", "k", "k", persona_key="p")
    guest.register_persona_factory("p", object())
    agent.Agent.from_spec(spec, "k", "k", "k", persona_key="p")
    with pytest.raises(errors.AgentError, match="^inference call failed: unknown inference provider Mock; "
                                                "expected one of mock|anthropic|openai|gemini$"):
        agent.Agent.from_spec(spec, "k", "k", "k", inference_provider="Mock")
    with pytest.raises(errors.AgentError) as info:
        agent.Agent.from_spec(spec, "k", "k", "k", inference_provider="openai")
    assert str(info.value).startswith("inference call failed: inference provider openai is not wired into "
                                      "py-bindings yet; enable the provider-openai feature on kelvo-agents-agent "
                                      "and extend")
    with pytest.raises(TypeError, match="^argument 'tool_keys': "):
        agent.Agent.from_spec(spec, "k", "k", "k", tool_keys="t")
    with pytest.raises(TypeError, match="^argument 'persona_key': "):
        agent.Agent.from_spec(spec, "k", "k", "k", persona_key=None)


@pytest.mark.asyncio
async def test_tools_are_resolved_from_descriptors(registered):
    calls = []

    class Search:
        async def invoke(self, args, ctx):
            calls.append(args)
            return {"hits": 1}

    guest.register_tool_factory("search", Search(), tool.ToolDescriptor("search", "search", "Search"))
    a = make(tool_keys=["search"])
    r = await a.run_turn("find")
    assert r.text == MOCK_TEXT  # the mock never asks for a tool
    with pytest.raises(KeyError, match="no guest tool registered with key missing"):
        make(tool_keys=["search", "missing"])


@pytest.mark.asyncio
async def test_snapshot_of_the_registry(registered):
    a = make()
    replacement = Instruction()
    guest.register_strategy_factory("instruction", "k", replacement)
    await a.run_turn("hi")
    assert replacement.calls == [] and len(registered["instruction"].calls) == 1


def test_run_turn_needs_a_running_loop(registered):
    with pytest.raises(RuntimeError, match="no running event loop"):
        make().run_turn("hi")
