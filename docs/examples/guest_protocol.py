"""What guest strategies receive, and how their answers are read."""
import asyncio
import json

from kelvo_agents import AgentError
from kelvo_agents._native import agent, guest


def show(name, value):
    print(f"{name}: {json.dumps(value)}")


class Recorder:
    """One object serving as instruction, memory and skill strategy, printing its arguments."""

    def render(self, ctx, budget):
        show("render ctx", ctx)
        show("render budget", budget)
        return {"system_prompt": "Be brief.", "estimated_tokens": 3, "ignored": True}

    async def retrieve(self, ctx, budget):
        show("retrieve budget", budget)
        return [{"source_id": "note-1", "text": "The user likes short answers.", "score": 0.9, "estimated_tokens": 7}]

    def applicable(self, ctx, budget):
        return [{"id": "brevity"}]  # name defaults to "", priority to 5

    def store(self, item):
        show("store item keys", list(item))
        return "the return value of store is discarded"


class Broken:
    """Answers of the wrong shape, one per method."""

    def __init__(self, fault):
        self.fault = fault

    def render(self, ctx, budget):
        if self.fault == "raise":
            raise ValueError("template missing")
        return [1, 2] if self.fault == "render" else {}

    def retrieve(self, ctx, budget):
        return {"not": "a list"} if self.fault == "retrieve" else []

    def applicable(self, ctx, budget):
        return [{"name": "no id"}] if self.fault == "applicable" else []

    def store(self, item):
        raise OSError("disk full")  # a failing store does not fail the turn


async def run(key, target, user):
    for kind in ("instruction", "memory", "skill"):
        guest.register_strategy_factory(kind, key, target)
    bot = agent.Agent.from_spec(agent.AgentSpec("agent-7", "m"), key, key, key)
    return await bot.run_turn(user)


async def main():
    await run("recorder", Recorder(), "hello")

    for fault in ["render", "retrieve", "applicable", "raise", "none"]:
        try:
            result = await run(fault, Broken(fault), "hi")
            print(f"{fault}: turn succeeded with finish reason {result.finish_reason.name}")
        except AgentError as e:
            print(f"{fault}: {e}")


asyncio.run(main())
