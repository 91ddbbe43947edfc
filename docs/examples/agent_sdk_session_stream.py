"""A session backend written in Python: `session_stream` is called once per query, from a
task of its own, and is read to its end, so it yields the whole answer to one prompt and
returns."""
import asyncio
import collections

from kelvo_agents._native import agent_sdk, guest


class QueueSdk:
    """Answers each prompt once: `session_send` queues it, `session_stream` takes the oldest."""

    def __init__(self):
        self.pending = collections.defaultdict(collections.deque)
        self.streams = 0

    async def open_session(self, options):
        return "queue-session-1"

    async def session_send(self, token, prompt):
        self.pending[token].append(prompt)

    async def session_stream(self, token):
        self.streams += 1
        prompt = self.pending[token].popleft()
        answer = prompt.upper()
        yield {"type": "assistant", "blocks": [{"kind": "text", "text": answer}]}
        yield {"type": "result", "subtype": "success", "result": answer, "session_id": token}
        # Returning ends the stream: the pump of this query is done.

    async def session_close(self, token):
        self.pending.pop(token, None)


class ChattySdk(QueueSdk):
    """Keeps yielding after its result: the pump publishes those messages too."""

    async def session_stream(self, token):
        async for message in super().session_stream(token):
            yield message
        yield {"type": "assistant", "blocks": [{"kind": "text", "text": "(one more thing)"}]}


async def until_finished(events):
    """The kinds (and texts) of the events up to the next run_finished."""
    seen = []
    while True:
        event = await asyncio.wait_for(events.recv(), 5)
        seen.append(event.get("text") or event.get("result_text") or event["kind"])
        if event["kind"] == "run_finished":
            return seen


async def main():
    backend = QueueSdk()
    guest.register_agent_sdk_factory("queue", backend)
    harness = agent_sdk.AgentSdkHarness.from_python_backend("queue")
    events = harness.events()
    session = await harness.session()
    for prompt in ("first", "second"):
        await session.query(prompt)
        print(prompt, "->", await until_finished(events))
    print("session_stream calls:", backend.streams)
    await session.close()

    guest.register_agent_sdk_factory("chatty", ChattySdk())
    harness = agent_sdk.AgentSdkHarness.from_python_backend("chatty")
    events = harness.events()
    session = await harness.session()
    await session.query("hello")
    print(await until_finished(events))
    print((await asyncio.wait_for(events.recv(), 5))["text"])  # published after the result
    await session.close()

    # The mock takes no settings and no sandbox client: a sandbox workspace needs a backend
    # written in Python, built with from_python_backend(key, spec, sandbox).
    try:
        agent_sdk.AgentSdkHarness.mock({"workspace": {"enabled": True}})
    except TypeError as e:
        print("TypeError:", e)


asyncio.run(main())
