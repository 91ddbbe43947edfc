"""Exporting an agent's turns: its own events stay on the agent's private bus, so the program
emits each turn's figures on a bus of its own and writes every event as a JSON line."""
import asyncio
import json
import os
import tempfile
import time

from kelvo_agents._native import agent, guest
from kelvo_agents._native import observability as obs


class Prompt:
    def render(self, ctx, budget):
        return {"system_prompt": f"You are {ctx['agent_id']}.", "estimated_tokens": 5}


class NoMemory:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


async def main():
    guest.register_strategy_factory("instruction", "main", Prompt())
    guest.register_strategy_factory("memory", "main", NoMemory())
    guest.register_strategy_factory("skill", "main", NoMemory())
    spec = agent.AgentSpec("helper", "mock-model")
    bot = agent.Agent.from_spec(spec, "main", "main", "main")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "turns.jsonl")
        bus = obs.EventBus()
        tree = obs.RunTreeBuilder()
        tree.attach(bus)
        with open(path, "a") as out:
            # Whatever a callback raises is discarded, so a failed write would go unnoticed:
            # keep the callback this small.
            bus.subscribe(lambda event: out.write(json.dumps(event.to_dict()) + "\n"))

            for question in ["hi", "what is kelvo?"]:
                started = time.monotonic()
                result = await bot.run_turn(question)
                elapsed_ms = round((time.monotonic() - started) * 1000)
                bus.emit_agent_turn(spec.id, result.usage.input_tokens, result.usage.output_tokens, elapsed_ms)

        with open(path) as lines:
            records = [json.loads(line) for line in lines]

    # Only the two emit_agent_turn calls reached the bus: the turns themselves put nothing on it.
    print(len(records), "lines")
    for record in records:
        turn = record["event"]
        print(sorted(record), turn["kind"], turn["agent_id"], turn["input_tokens"], turn["output_tokens"])
    # The typed helpers carry no run id, so the events make no run in a tree.
    print("runs in the tree:", len(await tree.flush_jsonl()))


asyncio.run(main())
