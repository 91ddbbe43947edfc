"""Per-step cost of a harness run driven from Python, in microseconds per step.

native_cap:   `Harness.from_spec` with a Python loop strategy is not involved: the built-in
              cap over a loop that finishes at once (one run, one step), for the fixed cost of
              a run (bridge round trip, JSON conversion of the result).
sync_step:    a Python `step` returning a dict, under `iteration_cap:N`.
async_step:   the same as an `async def` method, whose coroutine runs on the caller's loop.
termination:  a sync step plus a Python `should_terminate` before each step.

Long runs: each `step` gets a new history list with a new dict per entry, so a run costs the
square of its steps whatever is done. Printed for 1,000, 2,000 and 4,000 steps with the time
ratio 2,000 / 1,000 (4 when the history dominates), and the cost per history entry (the growth
of the per-step time from 2,000 to 4,000 steps, over the 1,000 entries an average step gains),
beside the floor: the same run in pure Python, building each step's state fresh with dict
displays from the recorded events.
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


def python_floor(steps):
    """The fresh construction alone: what a Python loop pays to hand every step a new state."""
    events = []

    def step(state):
        return {"kind": "continue", "working_memory": state["iteration"]}

    start = time.perf_counter()
    memory = None
    for i in range(1, steps + 1):
        state = {"iteration": i, "remaining_tokens": 100_000, "working_memory": memory,
                 "history": [{"iteration": n, "outcome": o, "timestamp_ms": t} for n, o, t in events]}
        memory = step(state)["working_memory"]
        events.append((i, "continue", int(time.time() * 1000)))
    return time.perf_counter() - start


async def run_seconds(steps):
    h = harness.Harness.from_spec(harness.HarnessSpec("bench", "1.0.0"), "sync", f"iteration_cap:{steps}")
    await h.run()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        await h.run()
        best = min(best, time.perf_counter() - start)
    return best


async def long_runs():
    sizes = (1_000, 2_000, 4_000)
    ours = {n: await run_seconds(n) for n in sizes}
    floor = {n: min(python_floor(n) for _ in range(3)) for n in sizes}
    for n in sizes:
        print(f"steps {n:5d}  {ours[n] * 1e3:8.1f} ms  {ours[n] / n * 1e6:7.1f} us/step   "
              f"floor {floor[n] * 1e3:8.1f} ms  {floor[n] / n * 1e6:7.1f} us/step")
    print(f"ratio 2000/1000: {ours[2000] / ours[1000]:.2f} (floor {floor[2000] / floor[1000]:.2f}; goal <= 3.3)   "
          f"4000/2000: {ours[4000] / ours[2000]:.2f} (floor {floor[4000] / floor[2000]:.2f})")

    def per_entry(t):
        return (t[4000] / 4000 - t[2000] / 2000) / 1000 * 1e9
    print(f"per history entry: {per_entry(ours):.0f} ns (floor {per_entry(floor):.0f} ns, "
          f"{per_entry(ours) / per_entry(floor):.2f} x)")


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
    await long_runs()


asyncio.run(main())
