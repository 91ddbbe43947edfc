"""Mock agent turns from Python: sequential turns per second, 100 concurrent turns on one
event loop, and an estimate of the share of a turn spent crossing into Python.

Every turn calls four guest methods (render, retrieve, applicable, store). The crossing
share compares the turn with the same turn run on native strategies, whose time bench/run.sh
prints first (bench_agent_turn_bench, BM_MockTurn); pass it as NATIVE_TURN_US to get the share.
"""
import os
import asyncio
import time

from kelvo_agents._native import agent, guest


class Instruction:
    def render(self, ctx, budget):
        return {"system_prompt": "Be brief.", "estimated_tokens": 3}


class Memory:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        return None


class Skills:
    def applicable(self, ctx, budget):
        return []


def noop():
    return None


async def main():
    guest.clear_factories()
    for kind, target in (("instruction", Instruction()), ("memory", Memory()), ("skill", Skills())):
        guest.register_strategy_factory(kind, "bench", target)
    bot = agent.Agent.from_spec(agent.AgentSpec("bench", "mock"), "bench", "bench", "bench")

    for _ in range(100):
        await bot.run_turn("warm up")
    n = 3000
    start = time.perf_counter()
    for _ in range(n):
        await bot.run_turn("hello")
    seq = (time.perf_counter() - start) / n

    batches = 30
    start = time.perf_counter()
    for _ in range(batches):
        await asyncio.gather(*(bot.run_turn("hello") for _ in range(100)))
    conc = (time.perf_counter() - start) / (batches * 100)

    print(f"sequential turns         {1 / seq:10.0f} turns/s   ({seq * 1e6:7.1f} us/turn)")
    print(f"100 concurrent turns     {1 / conc:10.0f} turns/s   ({conc * 1e6:7.1f} us/turn)")
    native_us = float(os.environ.get("NATIVE_TURN_US", "0"))
    if native_us > 0:
        share = max(seq * 1e6 - native_us, 0.0) / (seq * 1e6)
        print(f"crossing into Python     {share * 100:10.1f} % of a sequential turn "
              f"(native turn {native_us:.1f} us)")
    else:
        print("crossing into Python     set NATIVE_TURN_US to the native BM_MockTurn time for the share")


if __name__ == "__main__":
    asyncio.run(main())
