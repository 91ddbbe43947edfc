"""The guest registry: kinds and keys, lookups, snapshots and clearing."""
import asyncio

from kelvo_agents._native import agent, guest


class Named:
    def __init__(self, name):
        self.name = name

    def render(self, ctx, budget):
        print(f"  rendered by {self.name}")
        return {"system_prompt": self.name}

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


async def main():
    # register_strategy_factory stores under "strategy:<kind>"; the other functions store
    # under their own kind word. A handle only records what was stored.
    print(guest.register_strategy_factory("instruction", "main", Named("first")))
    print(guest.register_persona_factory("main", Named("persona")))
    print(guest.list_factories("strategy:instruction"), guest.list_factories("instruction"))

    # Builders look up exactly one kind; a strategy registered under the wrong one is not found.
    print(guest.build_guest_instruction_strategy("main"))
    try:
        guest.build_guest_persona("other")
    except KeyError as e:
        print("KeyError:", e.args[0])

    guest.register_strategy_factory("memory", "main", Named("memory"))
    guest.register_strategy_factory("skill", "main", Named("skills"))
    bot = agent.Agent.from_spec(agent.AgentSpec("a", "m"), "main", "main", "main")

    # An agent keeps the targets it was built with: re-registering a key, or clearing the
    # registry, changes only what later builders find.
    guest.register_strategy_factory("instruction", "main", Named("second"))
    print("cleared", guest.clear_factories(), "registrations")
    await bot.run_turn("hello")
    print(sorted(guest.list_factories("strategy:instruction")))
    try:
        agent.Agent.from_spec(agent.AgentSpec("b", "m"), "main", "main", "main")
    except KeyError as e:
        print("KeyError:", e.args[0])


asyncio.run(main())
