"""The agent-SDK harness over the built-in mock backend: a run, its events, a session and
the limits the harness keeps."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import agent_sdk


def shown(event):
    # Run ids end in a random UUID; keep their prefix.
    return {k: v[:len("agent-run-")] + "…" if k == "run_id" else v for k, v in event.items()}


async def main():
    harness = agent_sdk.AgentSdkHarness.mock()
    print(harness, harness.live_count(), harness.sessions())

    # A run: the prompt goes to the backend, its messages come back as events.
    events = harness.events()
    summary = await harness.run("What is 2 + 2?")
    print(summary)
    for _ in range(5):
        print(shown(await events.recv()))

    # A session stays open across prompts; each reply streams onto the harness's events.
    session = await harness.session({"initial_prompt": "hello"})
    print(session.session_id.startswith("agent-sess-"), harness.live_count())
    for _ in range(4):
        event = await events.recv()
    print(event)
    await session.query("and again")
    async for event in events:
        if event["kind"] == "assistant_text_delta":
            print(event)
        if event["kind"] == "run_finished":
            break

    await session.close()
    try:
        await session.close()
    except AgentError as e:
        print(str(e).replace(session.session_id, "agent-sess-…"))
    print(harness.live_count(), harness.sessions())

    # Requests are read when the method is called.
    for bad in ({}, ["not", "a", "request"]):
        try:
            harness.run(bad)
        except ValueError as e:
            print(e)


asyncio.run(main())
