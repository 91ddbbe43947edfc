"""Workflow runs from Python, in milliseconds per run and microseconds per step.

chain_1000 / chain_10000:  a chain of identity steps backed by one Python workflow callable
                           (each step: a GIL crossing, JSON to Python and back).
fan_in_1000:               1000 independent identity steps with an edge from each into one
                           more step.
Ratios in the same run: chain_10000 / chain_1000 (linear is about 10) and
fan_in_1000 / chain_1000 (about 1 when width costs no more than length).
Each run gets a fresh runner (built outside the timing), so nothing is replayed.
"""
import asyncio
import statistics
import time

from kelvo_agents._native import workflow as kw

PAYLOAD = {"query": "hello", "k": [1, 2, 3]}


class Identity:
    def call(self, x, ctx):
        return x


def chain_spec(n):
    ids = [f"s{100000 + i}" for i in range(n)]
    return {
        "id": "bench",
        "entry": ids[0],
        "steps": {i: {"kind": "invoke", "callable_key": "id"} for i in ids},
        "edges": [[a, b] for a, b in zip(ids, ids[1:])],
    }


def fan_in_spec(n):
    ids = [f"s{100000 + i}" for i in range(n)]
    steps = {i: {"kind": "invoke", "callable_key": "id"} for i in ids}
    steps["sink"] = {"kind": "invoke", "callable_key": "id"}
    return {"id": "bench", "entry": ids[0], "steps": steps, "edges": [[i, "sink"] for i in ids]}


async def ms_per_run(spec, repeats):
    times = []
    for _ in range(repeats):
        runner = kw.WorkflowRunner.from_dict(spec)
        start = time.perf_counter()
        await runner.run(PAYLOAD)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


async def main():
    kw.register_workflow_callable("id", Identity())
    await ms_per_run(chain_spec(100), 3)  # warm-up
    c1k = await ms_per_run(chain_spec(1000), 9)
    c10k = await ms_per_run(chain_spec(10000), 3)
    f1k = await ms_per_run(fan_in_spec(1000), 9)
    print(f"chain_1000:   {c1k:8.2f} ms/run  {c1k:6.2f} us/step")
    print(f"chain_10000:  {c10k:8.2f} ms/run  {c10k / 10:6.2f} us/step")
    print(f"fan_in_1000:  {f1k:8.2f} ms/run  {f1k / 1.001:6.2f} us/step")
    print(f"ratio chain_10000/chain_1000: {c10k / c1k:.2f}")
    print(f"ratio fan_in_1000/chain_1000: {f1k / c1k:.2f}")
    kw.clear_workflow_registries()


if __name__ == "__main__":
    asyncio.run(main())
