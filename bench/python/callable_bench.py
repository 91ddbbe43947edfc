"""Per-call overhead of the `callable` submodule, in microseconds per call.

py_function:  `await Callable.call` on a plain Python function (bridge round trip, JSON
              conversion of input and output, one call into Python under the GIL).
identity:     `await Callable.call` on the native identity callable (bridge round trip and
              JSON conversion only), for reference.
pipeline_10:  `await Callable.call` on a native pipeline of 10 identity steps.
call_sync:    `Callable.call_sync` on the same Python function, from a plain thread.
"""
import asyncio
import time

from kelvo_agents._native import callable as kc

N = 20_000
PAYLOAD = {"query": "hello", "k": [1, 2, 3]}


async def per_call(c, n=N):
    for _ in range(200):  # warm-up
        await c.call(PAYLOAD)
    start = time.perf_counter()
    for _ in range(n):
        await c.call(PAYLOAD)
    return (time.perf_counter() - start) / n * 1e6


def per_call_sync(c, n=N):
    for _ in range(200):
        c.call_sync(PAYLOAD)
    start = time.perf_counter()
    for _ in range(n):
        c.call_sync(PAYLOAD)
    return (time.perf_counter() - start) / n * 1e6


def pipeline_of_identities(steps):
    p = kc.Pipeline.from_(kc.Callable.identity())
    for _ in range(steps - 1):
        p.then(kc.Callable.identity())
    return p.build()


async def main():
    py_fn = kc.lambda_(lambda x, ctx: x)
    figures = {
        "py_function": await per_call(py_fn),
        "identity": await per_call(kc.Callable.identity()),
        "pipeline_10": await per_call(pipeline_of_identities(10)),
    }
    figures["call_sync"] = await asyncio.to_thread(per_call_sync, py_fn)
    for name, us in figures.items():
        print(f"{name:<14} {us:8.2f} us/call")


if __name__ == "__main__":
    asyncio.run(main())
