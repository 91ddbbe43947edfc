"""An agent built from Python strategies and a tool, running turns on the mock client."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import agent, guest, tool

SHOW = True  # the strategies narrate the sequential turns only


def show(text):
    if SHOW:
        print(text)


class Instructions:
    def render(self, ctx, budget):
        show(f"  render: user={ctx['turn']['user']!r} budget={budget}")
        return {"system_prompt": f"You are {ctx['agent_id']}, a concise helper.", "estimated_tokens": 9}


class Notebook:
    """Remembers every exchange and recalls the last two."""

    def __init__(self):
        self.items = []

    async def retrieve(self, ctx, budget):
        recalled = self.items[-2:]
        show(f"  retrieve: recalling {len(recalled)} of {len(self.items)}")
        return [{"source_id": item["id"], "text": item["payload"]["user"], "score": 1.0, "estimated_tokens": 4}
                for item in recalled]

    def store(self, item):
        self.items.append(item)


class Skills:
    def applicable(self, ctx, budget):
        return [{"id": "summarise", "name": "Summarise", "priority": 7}]


class Clock:
    def invoke(self, args, ctx):
        return {"now": "2026-12-15T09:00:00Z"}


async def main():
    notebook = Notebook()
    guest.register_strategy_factory("instruction", "helper", Instructions())
    guest.register_strategy_factory("memory", "notebook", notebook)
    guest.register_strategy_factory("skill", "basic", Skills())
    guest.register_tool_factory("clock", Clock(), tool.ToolDescriptor("clock", "clock", "Tells the time."))

    spec = agent.AgentSpec("helper-1", "mock-model", max_iterations=4)
    bot = agent.Agent.from_spec(spec, "helper", "notebook", "basic", tool_keys=["clock"])
    print(bot, spec)

    for question in ["What is kelvo?", "How do tools work?", "And memory?"]:
        print(f"turn: {question}")
        result = await bot.run_turn(question)
        print(" ", result.text, "|", result.finish_reason, "|", result.usage.output_tokens, "output tokens")

    item = notebook.items[-1]
    print("store() received:", list(item))
    print("  ", item["kind"], item["namespace"], item["payload"], item["tags"])

    # Turns of one agent may run concurrently; each gets its own context and budgets.
    global SHOW
    SHOW = False
    results = await asyncio.gather(*(bot.run_turn(f"q{i}") for i in range(5)))
    print(len(results), "concurrent turns;", len(notebook.items), "items remembered")

    # Keys are resolved when the agent is built; a missing one is a KeyError right away.
    try:
        agent.Agent.from_spec(spec, "helper", "notebook", "no-such-skill")
    except KeyError as e:
        print("KeyError:", e.args[0])
    try:
        agent.Agent.from_spec(spec, "helper", "notebook", "basic", inference_provider="Mock")
    except AgentError as e:
        print(e)


asyncio.run(main())
