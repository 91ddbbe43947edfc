"""An agent-SDK backend written in Python: the harness calls its methods, awaits what they
return and turns the message dicts it yields into events."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import agent_sdk, guest


class EchoSdk:
    """Stands in for a real agent SDK: answers every prompt with its reversal."""

    def __init__(self):
        self.sessions = {}

    async def run(self, options, prompt):
        # `options` is the request's options as a dict (unset ones left out).
        print("run got", options)
        yield {"type": "system", "session_id": "echo-1", "tools": options.get("allowed_tools", [])}
        yield {"type": "assistant", "blocks": [{"kind": "text", "text": prompt[::-1]}]}
        yield {"type": "result", "subtype": "success", "result": prompt[::-1], "num_turns": 1,
               "cost_usd": 0.002, "usage": {"input_tokens": 12, "output_tokens": 7}}

    async def open_session(self, options):
        token = f"echo-session-{len(self.sessions) + 1}"
        self.sessions[token] = []
        return token

    async def session_send(self, token, prompt):
        self.sessions[token].append(prompt)

    async def session_stream(self, token):
        yield {"type": "assistant", "blocks": [{"kind": "text", "text": self.sessions[token][-1][::-1]}]}
        yield {"type": "result", "subtype": "success", "session_id": token}

    async def session_interrupt(self, token):
        pass

    async def session_set_mode(self, token, mode):
        pass

    async def session_set_model(self, token, model):
        raise ValueError(f"model {model} is not offered")

    async def session_close(self, token):
        del self.sessions[token]


async def main():
    guest.register_agent_sdk_factory("echo", EchoSdk())
    harness = agent_sdk.AgentSdkHarness.from_python_backend("echo", {"id": "echo-harness", "default_model": "m1"})
    print(harness)

    events = harness.events()
    summary = await harness.run({"prompt": "stressed", "allowed_tools": ["Read"], "max_cost_usd": 1.0})
    print(summary["result"], summary["cost_usd"], summary["usage"]["input_tokens"])
    print([e["kind"] for e in [await events.recv() for _ in range(5)]])

    session = await harness.session()
    print(session)
    await session.query("drawer")
    async for event in events:
        if event["kind"] == "assistant_text_delta":
            print(event["text"])
        if event["kind"] == "run_finished":
            print(event)
            break

    # A Python error reaches the caller with the step that failed before it.
    try:
        await session.set_model("m2")
    except AgentError as e:
        print(e)
    await harness.stop_session(session.session_id)
    print(harness.sessions())


asyncio.run(main())
