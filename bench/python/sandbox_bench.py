"""Sandboxes from Python, on the mock backend of a local default client.

cycle_callers1 / cycle_callers64:  create -> exec -> destroy cycles per second, with one
                                   asyncio caller and with 64 at once.
one_shot_run:                      SandboxClient.run calls per second (one caller).
"""
import asyncio
import time

from kelvo_agents._native import sandbox

REQUEST = {"language": "python", "code": "print(1)"}


async def cycles(client, n):
    for _ in range(n):
        s = await client.create(sandbox.SandboxProfile.PythonOnly)
        await s.exec(REQUEST)
        await s.destroy()


async def cycles_per_second(callers, per_caller):
    client = sandbox.SandboxClient.local_default()
    start = time.perf_counter()
    await asyncio.gather(*(cycles(client, per_caller) for _ in range(callers)))
    return callers * per_caller / (time.perf_counter() - start)


async def runs_per_second(n):
    client = sandbox.SandboxClient.local_default()
    start = time.perf_counter()
    for _ in range(n):
        await client.run(REQUEST)
    return n / (time.perf_counter() - start)


async def main():
    await cycles_per_second(4, 50)  # warm-up
    print(f"cycle_callers1: {await cycles_per_second(1, 3000):,.0f} cycles/s")
    print(f"cycle_callers64: {await cycles_per_second(64, 60):,.0f} cycles/s")
    print(f"one_shot_run: {await runs_per_second(3000):,.0f} runs/s")


if __name__ == "__main__":
    asyncio.run(main())
