"""Round trips across the asyncio bridge, against run_in_executor measured in the same run.

native_await: `await` of a native awaitable that does nothing.
guest_await:  a native task awaiting a Python coroutine that does nothing (includes one
              native_await round trip to start it).
"""
import asyncio
import time

import _frame_test as f

N = 20_000


async def noop_coro():
    return None


def noop():
    return None


async def per_call(make, n=N):
    for _ in range(200):  # warm-up
        await make()
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - start) / n * 1e6


async def main():
    loop = asyncio.get_running_loop()
    executor = await per_call(lambda: loop.run_in_executor(None, noop))
    native = await per_call(f.noop)
    guest = await per_call(lambda: f.call_coroutine(noop_coro), N // 2)
    concurrent_start = time.perf_counter()
    await asyncio.gather(*(f.noop() for _ in range(N)))
    concurrent = (time.perf_counter() - concurrent_start) / N * 1e6
    print(f"run_in_executor(None, f)      {executor:8.2f} us/call")
    print(f"await native no-op            {native:8.2f} us/call   ratio {native / executor:.2f}")
    print(f"native awaits Python no-op    {guest:8.2f} us/call   ratio {guest / executor:.2f}")
    print(f"gather of {N} native no-ops {concurrent:8.2f} us/call")


if __name__ == "__main__":
    asyncio.run(main())
