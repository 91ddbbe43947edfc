"""Event bus figures from Python.

emit:    EventBus.emit_tool_invoked with 0, 1 and 8 Python callback subscribers, and with
         an attached stdout tracer (its run tree folds the events; nothing is printed).
stream:  a reader `async for` over a stream keeping up with 100k events emitted from
         another thread, and draining 100k events emitted before it reads.
"""
import asyncio
import threading
import time

from kelvo_agents._native import observability as obs

N = 100_000


def emits_per_second(bus, n=N):
    for _ in range(1000):  # warm-up
        bus.emit_tool_invoked("calc", 42, 3, True)
    start = time.perf_counter()
    for _ in range(n):
        bus.emit_tool_invoked("calc", 42, 3, True)
    return n / (time.perf_counter() - start)


def emit_figures():
    for subscribers in (0, 1, 8):
        bus = obs.EventBus()
        count = [0]

        def callback(ev, count=count):
            count[0] += 1

        for _ in range(subscribers):
            bus.subscribe(callback)
        n = N if subscribers < 8 else N // 4
        print(f"emit, {subscribers} Python callbacks      {emits_per_second(bus, n):12,.0f} events/s")
    bus = obs.EventBus()
    bus.attach_tracer(obs.stdout_tracer())
    print(f"emit, attached stdout tracer    {emits_per_second(bus, N // 4):12,.0f} events/s")


async def read(stream, n):
    got = 0
    async for _ in stream:
        got += 1
        if got == n:
            return got


async def stream_figures():
    bus = obs.EventBus()
    stream = bus.stream()

    def produce():
        for _ in range(N):
            bus.emit_tool_invoked("calc", 42, 3, True)

    start = time.perf_counter()
    producer = threading.Thread(target=produce)
    producer.start()
    got = await read(stream, N)
    elapsed = time.perf_counter() - start
    producer.join()
    assert got == N
    print(f"stream keeping up with {N} events {N / elapsed:12,.0f} events/s")

    produce()
    start = time.perf_counter()
    got = await read(stream, N)
    elapsed = time.perf_counter() - start
    print(f"stream draining {N} queued events {N / elapsed:12,.0f} events/s")


if __name__ == "__main__":
    emit_figures()
    asyncio.run(stream_figures())
