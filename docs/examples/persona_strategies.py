"""Persona strategies and an agent that presents its persona every turn."""
import asyncio

from kelvo_agents._native import agent, errors, guest
from kelvo_agents._native import persona as p


class Strategies:
    """Minimal instruction, memory and skill strategies for the agent below."""

    def render(self, ctx, budget):
        return {"system_prompt": "Answer briefly.", "estimated_tokens": 4}

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


class Recorder:
    """A reconciler that shows what the composite hands it and keeps the first layer."""

    def reconcile(self, layers):
        for rendered, weight in layers:
            print(f"  {weight}: {rendered.identity} ({rendered.estimated_tokens} tokens)")
        return {"identity": layers[0][0].identity}


async def main():
    for kind in ("instruction", "memory", "skill"):
        guest.register_strategy_factory(kind, "k", Strategies())

    guest.register_persona_reconciler_factory("show", Recorder())
    layered = p.composite_persona_strategy(
        [(p.static_persona_strategy("Ada, a patient guide"), 1.0),
         (p.jungian_archetype_strategy(p.Archetype("Sage"), shadow=p.Archetype("Jester")), 3.0)],
        reconciler_key="show")
    guest.register_persona_factory("ada", layered)
    ada = agent.Agent.from_spec(agent.AgentSpec("a1", "mock-model"), "k", "k", "k", persona_key="ada")
    print("turn:")
    result = await ada.run_turn("hello")
    print(result.text)

    class Broken:
        def reconcile(self, layers):
            raise ValueError("no consensus")

    guest.register_persona_reconciler_factory("broken", Broken())
    guest.register_persona_factory("ada", p.composite_persona_strategy(
        [(p.static_persona_strategy("Ada"), 1.0)], reconciler_key="broken"))
    broken = agent.Agent.from_spec(agent.AgentSpec("a1", "mock-model"), "k", "k", "k", persona_key="ada")
    try:
        await broken.run_turn("hello")
    except errors.AgentError as e:
        print("AgentError:", e)


asyncio.run(main())
