"""Termination strategies registered by key decide before every step whether to stop."""
import asyncio

from kelvo_agents._native import guest, harness


class Accumulate:
    """Adds the iteration to a running total; finishes by itself after five steps."""

    def step(self, state):
        total = (state["working_memory"] or 0) + state["iteration"]
        if state["iteration"] == 5:
            return {"Done": {"output": {"total": total, "finished": True}, "label": "enough"}}
        return {"Continue": {"working_memory": total, "label": "add"}}


class StopAbove:
    """Stops once the total passes a limit. `{"done": False}` means: carry on."""

    def __init__(self, limit):
        self.limit = limit

    async def should_terminate(self, state):
        total = state["working_memory"] or 0
        return {"done": total > self.limit}


async def main():
    guest.register_loop_strategy_factory("accumulate", Accumulate())
    spec = harness.HarnessSpec("sum", "1.0.0")
    for limit in (4, 100):
        guest.register_termination_factory(f"above-{limit}", StopAbove(limit))
        h = harness.Harness.from_spec(spec, "accumulate", f"above-{limit}")
        print(f"stop above {limit}:", await h.run())


asyncio.run(main())
