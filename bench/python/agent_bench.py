"""Mock agent turns from Python: sequential turns per second, 100 concurrent turns on one
event loop, and an estimate of the share of a turn spent crossing into Python.

Every turn calls four guest methods (render, retrieve, applicable, store). The crossing
share compares the turn with the same turn run on native strategies, whose time bench/run.sh
prints first (bench_agent_turn_bench, BM_MockTurn); pass it as NATIVE_TURN_US to get the share.

Beside LangChain's nearest chain, measured in the same run on the same loop: a prompt template
(system and user message) piped into a fake chat model and a string output parser, through
`ainvoke`, sequentially and 100 at once through asyncio.gather. The ratio is the chain's time
over our turn's (goal >= 20 x). langchain-core is a benchmark-only peer, installed with pip
when missing. Also the process's CPU time over the wall time of the sequential turns: what the
guest runner's and the awaitable's bounded spinning cost in cores.
"""
import os
import asyncio
import statistics
import time

from peers import ensure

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


ROUNDS = 5


def langchain_chain():
    ensure("langchain_core", "langchain-core")
    from langchain_core.language_models.fake_chat_models import FakeListChatModel
    from langchain_core.output_parsers import StrOutputParser
    from langchain_core.prompts import ChatPromptTemplate

    prompt = ChatPromptTemplate.from_messages([("system", "Be brief."), ("human", "{input}")])
    return prompt | FakeListChatModel(responses=["mock reply"]) | StrOutputParser()


async def sequential(turn, n):
    """Seconds per turn, and the process's CPU seconds per wall second meanwhile."""
    cpu, start = time.process_time(), time.perf_counter()
    for _ in range(n):
        await turn()
    wall = time.perf_counter() - start
    return wall / n, (time.process_time() - cpu) / wall


async def concurrent(turn, batches):
    start = time.perf_counter()
    for _ in range(batches):
        await asyncio.gather(*(turn() for _ in range(100)))
    return (time.perf_counter() - start) / (batches * 100)


def bench_agent():
    """The mock agent whose four strategy calls go to the Python guests above."""
    guest.clear_factories()
    for kind, target in (("instruction", Instruction()), ("memory", Memory()), ("skill", Skills())):
        guest.register_strategy_factory(kind, "bench", target)
    return agent.Agent.from_spec(agent.AgentSpec("bench", "mock"), "bench", "bench", "bench")


async def main():
    bot = bench_agent()
    chain = langchain_chain()
    ours_turn = lambda: bot.run_turn("hello")  # noqa: E731
    peer_turn = lambda: chain.ainvoke({"input": "hello"})  # noqa: E731
    for _ in range(100):
        await ours_turn()
        await peer_turn()
    # Rounds that take each side in turn, median of each: the machine is shared.
    rounds = {"seq": [], "cores": [], "conc": [], "peer_seq": [], "peer_conc": []}
    for _ in range(ROUNDS):
        s, c = await sequential(ours_turn, 1000)
        rounds["seq"].append(s)
        rounds["cores"].append(c)
        rounds["conc"].append(await concurrent(ours_turn, 10))
        rounds["peer_seq"].append((await sequential(peer_turn, 200))[0])
        rounds["peer_conc"].append(await concurrent(peer_turn, 2))
    seq, cores, conc, peer_seq, peer_conc = (statistics.median(rounds[k]) for k in
                                             ("seq", "cores", "conc", "peer_seq", "peer_conc"))

    print(f"sequential turns         {1 / seq:10.0f} turns/s   ({seq * 1e6:7.1f} us/turn)   "
          f"{cores:.2f} cores busy")
    print(f"100 concurrent turns     {1 / conc:10.0f} turns/s   ({conc * 1e6:7.1f} us/turn)")
    print(f"langchain chain          sequential {peer_seq * 1e6:7.1f} us ({peer_seq / seq:5.1f} x ours), "
          f"100 concurrent {peer_conc * 1e6:7.1f} us ({peer_conc / conc:5.1f} x ours)   goal >= 20 x")
    native_us = float(os.environ.get("NATIVE_TURN_US", "0"))
    if native_us > 0:
        share = max(seq * 1e6 - native_us, 0.0) / (seq * 1e6)
        print(f"crossing into Python     {share * 100:10.1f} % of a sequential turn "
              f"(native turn {native_us:.1f} us)")
    else:
        print("crossing into Python     set NATIVE_TURN_US to the native BM_MockTurn time for the share")


if __name__ == "__main__":
    asyncio.run(main())
