"""A harness built from registry keys: a Python loop strategy under an iteration cap."""
import asyncio

from kelvo_agents._native import errors, guest, harness


class Countdown:
    """Counts down from 5 in the working memory and finishes at zero."""

    def step(self, state):
        left = 5 if state["working_memory"] is None else state["working_memory"]
        print(f"  step {state['iteration']}: {left} left, {len(state['history'])} steps so far")
        if left == 0:
            return {"kind": "done", "output": "lift-off", "label": "launch"}
        return {"kind": "continue", "working_memory": left - 1, "label": "tick"}


async def main():
    guest.register_loop_strategy_factory("countdown", Countdown())
    spec = harness.HarnessSpec("launch", "1.0.0")
    print(spec)

    # Three steps are allowed: the run ends with the working memory at that point.
    capped = harness.Harness.from_spec(spec, "countdown", "iteration_cap:3")
    print(capped, "->", await capped.run())

    # With room enough, the loop strategy finishes the run itself.
    roomy = harness.Harness.from_spec(spec, "countdown", "iteration_cap")
    print(roomy, "->", await roomy.run())

    # A failing step ends the run with HarnessError, naming the key and what failed.
    class Broken:
        async def step(self, state):
            raise ValueError("sensor offline")

    guest.register_loop_strategy_factory("broken", Broken())
    try:
        await harness.Harness.from_spec(spec, "broken", "iteration_cap:3").run()
    except errors.HarnessError as e:
        print("HarnessError:", e)

    # Malformed built-in keys are refused when the harness is built.
    for key in ("iteration_cap:", "iteration_cap:-1", "iteration_capped"):
        try:
            harness.Harness.from_spec(spec, "countdown", key)
        except ValueError as e:
            print("ValueError:", e)


asyncio.run(main())
