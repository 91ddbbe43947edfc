import asyncio
from kelvo_agents._native import agent, agent_sdk, callable as kc, guest, tool

class Prompt:                                   # instruction strategy
    def render(self, ctx, budget):
        return {"system_prompt": f"You are {ctx['agent_id']}.", "estimated_tokens": 5}

class Notes:                                    # memory and skill strategy
    def __init__(self): self.items = []
    async def retrieve(self, ctx, budget):      # plain or async def, both work
        return [{"source_id": i["id"], "text": i["payload"]["user"]} for i in self.items]
    def store(self, item): self.items.append(item)
    def applicable(self, ctx, budget): return []

class Clock:                                    # a tool
    def invoke(self, args, ctx): return {"now": "09:00"}

async def main():
    notes = Notes()
    guest.register_strategy_factory("instruction", "main", Prompt())
    guest.register_strategy_factory("memory", "main", notes)
    guest.register_strategy_factory("skill", "main", notes)
    guest.register_tool_factory("clock", Clock(), tool.ToolDescriptor("clock", "clock", "Tells the time."))
    bot = agent.Agent.from_spec(agent.AgentSpec("helper", "mock-model"), "main", "main", "main", tool_keys=["clock"])
    for question in ["hi", "what is kelvo?", "thanks"]:
        print((await bot.run_turn(question)).text, "| remembered:", len(notes.items))
    print(await agent_sdk.invoke_tool("clock", {}))  # the mock model never calls tools itself

    clean = kc.with_timeout(kc.with_retry(kc.lambda_(lambda q, ctx: q.strip(), "clean"), max_attempts=3), 1000)
    p = kc.Pipeline.from_(clean)                # retried, time-limited first stage, then a fan-out
    p.fan_out_with({"loud": kc.lambda_(lambda q, ctx: q.upper()), "size": kc.lambda_(lambda q, ctx: len(q))})
    pipeline = p.build()
    print(pipeline.label, "->", await pipeline.call("  kelvo "))

asyncio.run(main())
