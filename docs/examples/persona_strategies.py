"""Persona strategies, and how a persona reaches an agent's system prompt: through the
instruction strategy, since an agent has no persona of its own."""
import asyncio

from kelvo_agents._native import agent, guest
from kelvo_agents._native import persona as p


class Ada:
    """A persona of your own: who the agent is, for the turn it is asked about."""

    def resolve(self, ctx, budget):
        mood = "patient" if "?" in ctx["turn"]["user"] else "brief"
        identity = f"Ada, a {mood} guide"
        return {"identity": identity, "estimated_tokens": (len(identity) + 3) // 4}


class PersonaInstructions:
    """An instruction strategy that resolves the persona and writes it into the prompt."""

    def __init__(self, persona):
        self.persona = persona

    def render(self, ctx, budget):
        me = self.persona.resolve(ctx, budget)
        prompt = f"You are {me['identity']}. Answer in one sentence."
        print("system prompt:", prompt)
        return {"system_prompt": prompt, "estimated_tokens": me["estimated_tokens"] + 6}


class Quiet:
    """Memory and skill strategies with nothing to add."""

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


async def main():
    layered = p.composite_persona_strategy(
        [(p.static_persona_strategy("Ada, a patient guide"), 1.0),
         (p.jungian_archetype_strategy(p.Archetype("Sage"), shadow=p.Archetype("Jester")), 3.0)])
    print(layered)

    ada = Ada()
    guest.register_strategy_factory("instruction", "k", PersonaInstructions(ada))
    guest.register_strategy_factory("memory", "k", Quiet())
    guest.register_strategy_factory("skill", "k", Quiet())
    guest.register_persona_factory("ada", ada)  # only checked by from_spec
    bot = agent.Agent.from_spec(agent.AgentSpec("a1", "mock-model"), "k", "k", "k", persona_key="ada")
    for question in ("hello", "what is a tree?"):
        result = await bot.run_turn(question)
        print(result.text)

    try:
        agent.Agent.from_spec(agent.AgentSpec("a1", "mock-model"), "k", "k", "k", persona_key="nobody")
    except KeyError as e:
        print("KeyError:", e.args[0])


asyncio.run(main())
