"""Instance, factory or class: what a registered target is, and what that means for state."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import agent, guest


class CountingInstructions:
    """Counts its own render calls."""

    def __init__(self):
        self.renders = 0

    def render(self, ctx, budget):
        self.renders += 1
        return {"system_prompt": f"render number {self.renders}"}


class Quiet:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


class StaticInstructions:
    """A class whose method needs no instance works as its own target."""

    @staticmethod
    def render(ctx, budget):
        return {"system_prompt": "static"}


async def three_turns(key, target):
    guest.register_strategy_factory("instruction", key, target)
    bot = agent.Agent.from_spec(agent.AgentSpec(key, "m"), key, "quiet", "quiet")
    for _ in range(3):
        await bot.run_turn("hi")


async def main():
    quiet = Quiet()
    guest.register_strategy_factory("memory", "quiet", quiet)
    guest.register_strategy_factory("skill", "quiet", quiet)

    # An instance that has the method is used as it is: its state lives across turns.
    shared = CountingInstructions()
    await three_turns("instance", shared)
    print("instance target:", shared.renders, "renders on one object")

    # A zero-argument factory is called again for every call: each call gets a new object,
    # so nothing kept on it survives to the next turn.
    made = []

    def factory():
        made.append(CountingInstructions())
        return made[-1]

    await three_turns("factory", factory)
    print("factory target:", len(made), "objects made, renders per object:", [m.renders for m in made])

    # A class that defines the method is itself the instance: fine for a static method...
    await three_turns("static", StaticInstructions)
    print("class with a static method: works")

    # ...but an ordinary method is then called on the class, without `self`.
    try:
        await three_turns("class", CountingInstructions)
    except AgentError as e:
        print(e)

    # A target that neither has the method nor can be called fails when it is first used.
    try:
        await three_turns("number", 3)
    except AgentError as e:
        print(e)


asyncio.run(main())
