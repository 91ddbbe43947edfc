"""An agent whose memory is a recency strategy over an in-memory store: every turn stores
its exchange, and the next turn recalls it."""
import asyncio

from kelvo_agents._native import agent, core, guest, memory


class Instructions:
    def render(self, ctx, budget):
        print("  instructions offered", budget["remaining"], "tokens")
        return {"system_prompt": "You are a helpful assistant.", "estimated_tokens": 7}


class NoSkills:
    def applicable(self, ctx, budget):
        return []


async def main():
    store = memory.in_memory_store()
    recency = memory.recency_memory_strategy(store, limit=8, tokens_per_item=100)

    guest.register_strategy_factory("instruction", "helper", Instructions())
    guest.register_strategy_factory("skill", "helper", NoSkills())
    # A strategy handle registered under a memory key is used by the agent as it is.
    guest.register_strategy_factory("memory", "recent", recency)
    bot = agent.Agent.from_spec(agent.AgentSpec("helper-1", "mock"), "helper", "recent", "helper")

    for question in ["My door is blue.", "What colour is my door?"]:
        print("turn:", question)
        await bot.run_turn(question)

    items = await store.list(core.MemoryNamespace.agent("helper-1"), 10)
    for payload in sorted((i.payload for i in items), key=lambda p: p["user"]):
        print(payload)


asyncio.run(main())
