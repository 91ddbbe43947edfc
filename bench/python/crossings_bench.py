"""Crossings between asyncio, the native runtimes and Python guests, as ratios measured in one run.

F (the floor) is the cheapest asyncio round trip: a future settled through loop.call_soon.
Every per-call figure is printed in microseconds and as a multiple of F, next to its goal.

  identity        await Callable.identity().call(x)                      goal <= 5 F
  lambda          await lambda_(f).call(x), f trivial                    goal <= 8 F
  turn            a Python-backed mock turn (four guest calls)           goal <= 3 x native turn
  concurrent      100 turns through asyncio.gather vs sequential turns   goal >= 1 x (turns/s)
  fan_out         two branches sleeping 0.3 s, via call and call_sync   goal <= 0.35 s
  stalled         identity call while eight sync guests sleep 1 s        (should stay near identity)
  timeout         with_timeout_(100 ms) over a guest sleeping 0.5 s      (should return near 0.1 s)

The native turn comes from NATIVE_TURN_US (bench/run.sh sets it from BM_MockTurn) or, failing
that, from bench_agent_turn_bench in build/bench (bench/run.sh) or build/dev (configured with
-DKELVO_BUILD_BENCH=ON) when it exists, run in the same session.
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

from kelvo_agents._native import agent, guest
from kelvo_agents._native import callable as kc

# The guest strategies of the Python-backed turn, shared with agent_bench.py.
from agent_bench import Instruction, Memory, Skills  # noqa: E402

REPEATS = 5


async def per_call(make, n):
    for _ in range(min(200, n)):
        await make()
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - start) / n * 1e6


async def best_of(make, n):
    """Median over REPEATS runs: the machine is shared, so single figures are noisy."""
    return statistics.median([await per_call(make, n) for _ in range(REPEATS)])


def native_turn_us():
    env = os.environ.get("NATIVE_TURN_US")
    if env and float(env) > 0:
        return float(env)
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(here, "..", "..", "build", build, "bench", "bench_agent_turn_bench")
                  for build in ("bench", "dev")]
    binary = next((c for c in candidates if os.path.exists(c)), None)
    if binary is None:
        return 0.0
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         capture_output=True, text=True, check=False).stdout
    try:
        return float(json.loads(out)["benchmarks"][0]["real_time"])
    except (ValueError, KeyError, IndexError):
        return 0.0


def sleeper(seconds):
    def f(x, ctx):
        time.sleep(seconds)
        return x
    return f


def line(name, us, floor, goal=None):
    ratio = us / floor
    goal_text = f"   goal <= {goal:g} F" if goal else ""
    print(f"{name:<34} {us:9.2f} us   {ratio:7.2f} F{goal_text}")


async def main():
    loop = asyncio.get_running_loop()

    async def floor_once():
        fut = loop.create_future()
        loop.call_soon(fut.set_result, 1)
        return await fut

    floor = await best_of(floor_once, 20_000)
    print(f"{'F: future + call_soon':<34} {floor:9.2f} us")

    identity = kc.Callable.identity()
    payload = {"x": 1}
    line("identity call", await best_of(lambda: identity.call(payload), 10_000), floor, 5)
    trivial = kc.lambda_(lambda x, ctx: x)
    line("lambda_(f) call", await best_of(lambda: trivial.call(payload), 10_000), floor, 8)
    async def acoro(x, ctx):
        return x
    async_fn = kc.lambda_(acoro)
    line("lambda_(async f) call", await best_of(lambda: async_fn.call(payload), 5_000), floor)

    guest.clear_factories()
    for kind, target in (("instruction", Instruction()), ("memory", Memory()), ("skill", Skills())):
        guest.register_strategy_factory(kind, "bench", target)
    bot = agent.Agent.from_spec(agent.AgentSpec("bench", "mock"), "bench", "bench", "bench")
    turn_us = await best_of(lambda: bot.run_turn("hello"), 2_000)
    native = native_turn_us()
    if native > 0:
        print(f"{'Python-backed mock turn':<34} {turn_us:9.2f} us   {turn_us / native:7.2f} x native "
              f"({native:.1f} us)   goal <= 3 x")
    else:
        print(f"{'Python-backed mock turn':<34} {turn_us:9.2f} us   (native turn unknown: set NATIVE_TURN_US)")

    async def gathered():
        await asyncio.gather(*(bot.run_turn("hello") for _ in range(100)))
    conc_us = await best_of(gathered, 20) / 100
    print(f"{'100 concurrent turns':<34} {1e6 / conc_us:9.0f} turns/s   {turn_us / conc_us:5.2f} x sequential "
          f"({1e6 / turn_us:.0f} turns/s)   goal >= 1 x")

    fan = kc.fan_out_({"a": kc.lambda_(sleeper(0.3)), "b": kc.lambda_(sleeper(0.3))})
    start = time.perf_counter()
    await fan.call(1)
    fan_async = time.perf_counter() - start
    start = time.perf_counter()
    await asyncio.to_thread(fan.call_sync, 1)
    fan_sync = time.perf_counter() - start
    print(f"{'fan_out of two 0.3 s sleeps':<34} call {fan_async:.3f} s, call_sync {fan_sync:.3f} s   goal <= 0.35 s")

    slow = kc.lambda_(sleeper(1.0))
    stalled = [asyncio.ensure_future(slow.call(1)) for _ in range(8)]
    await asyncio.sleep(0.05)
    stalled_us = await per_call(lambda: identity.call(payload), 200)
    print(f"{'identity while 8 guests sleep':<34} {stalled_us:9.2f} us   {stalled_us / floor:7.2f} F")
    await asyncio.gather(*stalled)

    bounded = kc.with_timeout_(kc.lambda_(sleeper(0.5)), 100)
    start = time.perf_counter()
    try:
        await bounded.call(1)
        outcome = "returned"
    except Exception as e:  # the timeout is the expected outcome
        outcome = type(e).__name__
    print(f"{'with_timeout_(100) over 0.5 s':<34} {time.perf_counter() - start:.3f} s ({outcome})")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
