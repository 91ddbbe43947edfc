"""Per-step cost of a harness run driven from Python, in microseconds per step.

native_cap:   `Harness.from_spec` with a Python loop strategy is not involved: the built-in
              cap over a loop that finishes at once (one run, one step), for the fixed cost of
              a run (bridge round trip, JSON conversion of the result).
sync_step:    a Python `step` returning a dict, under `iteration_cap:N`.
async_step:   the same as an `async def` method, whose coroutine runs on the caller's loop.
termination:  a sync step plus a Python `should_terminate` before each step.
"""
import asyncio
import time

from kelvo_agents._native import guest, harness

STEPS = 2_000
RUNS = 5


class Sync:
    def step(self, state):
        return {"kind": "continue", "working_memory": state["iteration"]}


class Async:
    async def step(self, state):
        return {"kind": "continue", "working_memory": state["iteration"]}


class Once:
    def step(self, state):
        return {"kind": "done", "output": 1}


class Never:
    def should_terminate(self, state):
        return state["iteration"] >= STEPS


async def per_step(loop_key, termination_key, steps=STEPS):
    h = harness.Harness.from_spec(harness.HarnessSpec("bench", "1.0.0"), loop_key, termination_key)
    await h.run()  # warm-up
    start = time.perf_counter()
    for _ in range(RUNS):
        await h.run()
    return (time.perf_counter() - start) / (RUNS * steps) * 1e6


async def main():
    guest.register_loop_strategy_factory("sync", Sync())
    guest.register_loop_strategy_factory("async", Async())
    guest.register_loop_strategy_factory("once", Once())
    guest.register_termination_factory("never", Never())
    figures = {
        "native_cap": await per_step("once", "iteration_cap", steps=1),
        "sync_step": await per_step("sync", f"iteration_cap:{STEPS}"),
        "async_step": await per_step("async", f"iteration_cap:{STEPS}"),
        "termination": await per_step("sync", "never"),
    }
    for name, us in figures.items():
        print(f"{name:12s} {us:9.2f} us/step")


asyncio.run(main())
