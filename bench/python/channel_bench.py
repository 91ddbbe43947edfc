"""Messages per second through a channel harness driven from Python: an in-memory provider
delivers each message to the inbound loop, which runs a Python agent callable for it, and the
channel's outbound worker sends and records the reply.

threads=1:    every message from one peer (one conversation thread).
threads=100:  messages spread round-robin over 100 peers, each with its own thread.
call floor:   `Callable.call` of the same Python function awaited directly, per call: the cost
              of the Python turn alone, which the harness figures include.
"""
import asyncio
import time

from kelvo_agents._native import callable as kc
from kelvo_agents._native import channel as ch

MESSAGES = 5_000
RUNS = 3


class Agent:
    def __init__(self):
        self.calls = 0

    def __call__(self, message, ctx):
        self.calls += 1
        return "re: " + message["user"]


async def wait_for_reply(harness, thread_id, text):
    """Until the newest stored message of the thread is the reply `text` (one outbound worker
    per channel records replies in order, so every earlier reply is stored too)."""
    while True:
        last = await harness.list_messages(thread_id, 1)
        if last and last[0]["direction"] == "outbound" and last[0]["content"]["text"] == text:
            return
        await asyncio.sleep(0.001)


async def messages_per_second(n_threads, run):
    harness = ch.ChannelHarness()
    provider = ch.InMemoryProvider("web")
    await harness.attach_memory(provider)
    agent = Agent()
    target = kc.lambda_(agent, "agent")
    peers = [f"peer{i}" for i in range(n_threads)]
    for peer in peers:
        await harness.open_thread("web", peer, target)
    start = time.perf_counter()
    for i in range(MESSAGES):
        provider.push_inbound(peers[i % n_threads], f"r{run}-m{i}", f"message {i}")
    last = MESSAGES - 1
    await wait_for_reply(harness, f"web#{peers[last % n_threads]}", f"re: message {last}")
    elapsed = time.perf_counter() - start
    await harness.shutdown()
    assert agent.calls == MESSAGES
    return MESSAGES / elapsed


async def call_floor_us():
    target = kc.lambda_(Agent(), "agent")
    message = {"user": "message 0", "thread": {"id": "web#peer0", "history_len": 1}}
    await target.call(message)
    start = time.perf_counter()
    for _ in range(MESSAGES):
        await target.call(message)
    return (time.perf_counter() - start) / MESSAGES * 1e6


async def main():
    for n in (1, 100):
        rates = [await messages_per_second(n, run) for run in range(RUNS)]
        best = max(rates)
        print(f"threads={n:<4d} {best:9.0f} messages/s  {1e6 / best:8.1f} us/message")
    print(f"call floor   {await call_floor_us():9.1f} us/call")


asyncio.run(main())
