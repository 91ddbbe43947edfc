"""Per-call overhead of the `callable` submodule, in microseconds per call.

py_function:  `await Callable.call` on a plain Python function (bridge round trip, JSON
              conversion of input and output, one call into Python under the GIL).
identity:     `await Callable.call` on the native identity callable (bridge round trip and
              JSON conversion only), for reference.
pipeline_10:  `await Callable.call` on a native pipeline of 10 identity steps.
call_sync:    `Callable.call_sync` on the same Python function, from a plain thread.

Ratios measured in the same run:
F:            the floor, an asyncio future settled through loop.call_soon; `await
              lambda_(f).call(x)` as a multiple of it (goal <= 8 F), with the process's CPU time
              over the wall time meanwhile (the cores the bounded spinning of the guest runner
              and of the awaitable take).
fan_out_10:   a fan-out to 10 trivial Python functions over a pipeline of the same 10
              (goal <= 2 x).
blocking:     a fan-out of two Python functions that each sleep 0.3 s (goal <= 0.35 s).
"""
import asyncio
import statistics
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


async def floor_us(n=N):
    loop = asyncio.get_running_loop()

    async def once():
        fut = loop.create_future()
        loop.call_soon(fut.set_result, 1)
        return await fut
    for _ in range(200):
        await once()
    start = time.perf_counter()
    for _ in range(n):
        await once()
    return (time.perf_counter() - start) / n * 1e6


async def with_cores(measure):
    cpu, start = time.process_time(), time.perf_counter()
    value = await measure
    return value, (time.process_time() - cpu) / (time.perf_counter() - start)


def sleeper(x, ctx):
    time.sleep(0.3)
    return x


async def ratios():
    rounds = {"floor": [], "lambda": [], "cores": [], "fan": [], "chain": []}
    trivial = [kc.lambda_(lambda x, ctx: x) for _ in range(10)]
    fan = kc.fan_out_({f"b{i}": f for i, f in enumerate(trivial)})
    chain = kc.Pipeline.from_(trivial[0])
    for f in trivial[1:]:
        chain.then(f)
    chain = chain.build()
    for _ in range(5):  # rounds taking each case in turn, median of each: the machine is shared
        rounds["floor"].append(await floor_us())
        us, cores = await with_cores(per_call(trivial[0], 5_000))
        rounds["lambda"].append(us)
        rounds["cores"].append(cores)
        rounds["fan"].append(await per_call(fan, 1_000))
        rounds["chain"].append(await per_call(chain, 1_000))
    m = {k: statistics.median(v) for k, v in rounds.items()}
    print(f"F (future + call_soon)  {m['floor']:8.2f} us")
    print(f"lambda_(f).call         {m['lambda']:8.2f} us   {m['lambda'] / m['floor']:5.2f} F   goal <= 8 F   "
          f"({m['cores']:.2f} cores busy)")
    print(f"fan_out to 10           {m['fan']:8.2f} us   chain of 10 {m['chain']:8.2f} us   "
          f"{m['fan'] / m['chain']:5.2f} x   goal <= 2 x")
    blocking = kc.fan_out_({"a": kc.lambda_(sleeper), "b": kc.lambda_(sleeper)})
    start = time.perf_counter()
    await blocking.call(1)
    print(f"two blocking 0.3 s      {time.perf_counter() - start:8.3f} s   goal <= 0.35 s")


async def main():
    await ratios()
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
