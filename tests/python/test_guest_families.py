"""A registered target without the method, family by family.

Every family of guest adapters resolves the object it calls by its own rule. The guest call
protocol's families (the guest submodule's strategies, store and embedder) refuse a target
that neither has the method nor is callable up front with a TypeError; every other family
uses such a target as the instance, so that the method lookup fails with Python's
AttributeError inside the family's own text. A class without the method, and a factory
function, are called to make the instance, whose lookup then fails the same way in every
family."""
import asyncio

import pytest

import _native_probe as probe
import _store_adapter_test as store_ext
from kelvo_agents._native import (agent, embed, eval as ev, guest, harness, instruction as ins, memory,
                                  observability as obs, parser as prs, retriever, workflow)

pytestmark = [pytest.mark.usefixtures("clean_registries"), pytest.mark.asyncio]

native = probe.native


class Lacking:
    """A class without any of the methods: calling it makes an instance that lacks them too."""


def factory():
    return Lacking()


class Quiet:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


async def failure(make, *args):
    """The text the operation fails with."""
    try:
        result = make(*args)
        if asyncio.iscoroutine(result) or isinstance(result, asyncio.Future):
            result = await asyncio.wait_for(result, 30)
    except BaseException as e:  # the families raise AgentError, HarnessError, WorkflowError
        return str(e)
    return result


# Each family: how to register a target and run the operation once (giving what it failed
# with), the method name, the text a failure stands in, and whether the family follows the
# guest call protocol's rule.

async def guest_instruction(target):
    guest.register_strategy_factory("instruction", "k", target)
    guest.register_strategy_factory("memory", "q", Quiet())
    guest.register_strategy_factory("skill", "q", Quiet())
    return await failure(agent.Agent.from_spec(agent.AgentSpec("k", "mock"), "k", "q", "q").run_turn, "hi")


async def guest_memory_store(target):
    return await failure(store_ext.store_put, "k", target,
                         {"id": "m1", "kind": "episodic", "scope": "agent", "ns": "a1", "payload": 1,
                          "timestamp_ms": 0, "tags": []})


async def guest_embedder(target):
    return await failure(store_ext.embedder_embed, "k", target, "hi")


async def keyed_loop_step(target):
    guest.register_loop_strategy_factory("k", target)
    return await failure(harness.Harness.from_spec(harness.HarnessSpec("h", "1.0.0"), "k", "iteration_cap:2").run)


async def factory_loop_step(target):
    kh = native.harness
    native.guest.register_strategy_factory("loop", "k", target)
    h = probe.ConstructibleHarness(kh.HarnessSpec("h", "1.0.0"), kh.loop_strategy_from_factory("k"),
                                   kh.iteration_cap(2))
    return await failure(h.run)


async def factory_termination(target):
    kh = native.harness
    native.guest.register_strategy_factory("termination", "k", target)
    h = probe.ConstructibleHarness(kh.HarnessSpec("h", "1.0.0"),
                                   kh.loop_strategy_from_callable(native.callable.Callable.identity()),
                                   kh.termination_from_factory("k"))
    return await failure(h.run)


async def async_scorer(target):
    guest.register_scorer_factory("k", target)
    outcome = await ev.build_guest_async_scorer("k").score(1, 1)
    return outcome.note


async def repair_model(target):
    guest.register_repair_model_factory("k", target)
    return await failure(prs.repair_model_from_factory("k").repair, "reply", "hint")


async def tool_strategy(target):
    native.guest.register_strategy_factory("tool", "k", target)
    return await failure(probe.select, native.strategy.tool_strategy_from_factory("k"))


async def skill_strategy(target):
    native.guest.register_strategy_factory("skill", "k", target)
    return await failure(probe.applicable, native.strategy.skill_strategy_from_factory("k"))


async def routing_strategy(target):
    native.guest.register_strategy_factory("routing", "k", target)
    return await failure(probe.route, native.strategy.routing_strategy_from_factory("k"))


async def policy_strategy(target):
    native.guest.register_strategy_factory("policy", "k", target)
    return await failure(probe.evaluate, native.strategy.policy_strategy_from_factory("k"), native.strategy.Policy())


async def workflow_callable(target):
    workflow.register_workflow_callable("k", target)
    runner = workflow.WorkflowRunner.from_dict(
        {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": "k"}}, "edges": []})
    return await failure(runner.run, {"x": 1})


async def factory_retriever(target):
    guest.register_retriever_factory("k", target)
    return await failure(retriever.retriever_from_factory("k").retrieve, "cat")


async def long_store(target):
    guest.register_long_store_factory("k", target)
    return await failure(memory.long_store_from_factory("k").get, memory.Namespace(["a"]), "x")


async def tracer_flush(target):
    guest.register_tracer_factory("k", target)
    return await failure(obs.tracer_from_factory("k").flush)


async def factory_instruction(target):
    guest.register_strategy_factory("instruction", "k", target)
    return await failure(ins._resolve, ins.instruction_strategy_from_factory("k"), 1)


async def factory_embedder(target):
    guest.register_embedder_factory("k", target)
    return await failure(embed.embedder_from_factory("k").embed, "hi")


FAMILIES = {
    # The guest call protocol's families.
    "guest instruction": (guest_instruction, "render", "strategy resolution failed: guest instruction k: {}", True),
    "guest memory store": (guest_memory_store, "put", "memory operation failed: guest memory_store k: {}", True),
    "guest embedder": (guest_embedder, "embed", "inference call failed: guest embedder k: {}", True),
    # Every other family.
    "keyed loop strategy": (keyed_loop_step, "step", "strategy resolution failed: guest loop_strategy k.step() raised: {}",
                            False),
    "factory loop strategy": (factory_loop_step, "step", "internal: py loop step: {}", False),
    "factory termination": (factory_termination, "should_terminate", "internal: py should_terminate: {}", False),
    "async scorer": (async_scorer, "score", "guest scorer k call: {}", False),
    "repair model": (repair_model, "repair", "internal: py repair: {}", False),
    "tool strategy": (tool_strategy, "select", "internal: tool strategy select: {}", False),
    "skill strategy": (skill_strategy, "applicable", "internal: skill strategy applicable: {}", False),
    "routing strategy": (routing_strategy, "route", "internal: routing strategy: {}", False),
    "policy strategy": (policy_strategy, "evaluate", "internal: policy strategy: {}", False),
    "workflow callable": (workflow_callable, "call", "workflow error: guest callable: {}", False),
    "retriever": (factory_retriever, "retrieve", "internal: py retriever: {}", False),
    "long store": (long_store, "get", "internal: py long_store get: {}", False),
    "tracer flush": (tracer_flush, "flush", "internal: py tracer flush: {}", False),
    "instruction strategy": (factory_instruction, "render", "internal: instruction render: {}", False),
    "embedder": (factory_embedder, "embed", "internal: py embedder: {}", False),
}

def raising_lookup(method):
    """A callable object whose attribute `method` raises when looked up: a lookup failing with
    anything but AttributeError fails the call, it does not make the target a factory."""
    def lookup(self):
        raise ValueError("lookup")
    return type("RaisingLookup", (), {method: property(lookup), "__call__": lambda self: Lacking()})()


TARGETS = {"3": lambda method: 3, "a class without the method": lambda method: Lacking,
           "a factory function": lambda method: factory, "a callable whose lookup raises": raising_lookup}


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("target", list(TARGETS))
async def test_a_target_without_the_method_fails_by_its_familys_rule(family, target):
    run, method, text, protocol = FAMILIES[family]
    if target == "3":
        expected = (f"TypeError: guest target is not callable and has no `{method}` method" if protocol
                    else f"AttributeError: 'int' object has no attribute '{method}'")
    elif target == "a callable whose lookup raises" and family != "tracer flush":
        expected = "ValueError: lookup"
    else:
        # Called with no arguments; the object made lacks the method. (A tracer's flush
        # takes any failed lookup for a missing hook.)
        expected = f"AttributeError: 'Lacking' object has no attribute '{method}'"
    assert await run(TARGETS[target](method)) == text.format(expected)
