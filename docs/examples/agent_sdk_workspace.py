"""Sandbox workspaces: every run and session of the harness gets a sandbox of its own from a
SandboxClient, and the agent is pointed at it instead of the local shell and files."""
import asyncio

from kelvo_agents._native import agent_sdk, guest, sandbox


class SandboxedSdk:
    """A backend whose agent works in its sandbox, through the same client."""

    def __init__(self, client):
        self.client = client

    async def run(self, options, prompt):
        box = self.client.attach(options["sandbox_workspace_id"])
        print("disallowed:", options["disallowed_tools"])
        print("allowed:", options["allowed_tools"])
        out = await box.run(prompt)
        yield {"type": "result", "subtype": "success", "result": out["stdout"]}

    async def open_session(self, options):
        return "session-" + options["sandbox_workspace_id"][:4]

    async def session_close(self, token):
        pass


async def main():
    client = sandbox.SandboxClient.local_default()
    guest.register_agent_sdk_factory("sandboxed", SandboxedSdk(client))
    spec = {"workspace": {"enabled": True, "profile": "python_only", "on_close": "snapshot"}}
    harness = agent_sdk.AgentSdkHarness.from_python_backend("sandboxed", spec, client)

    lifecycle = client.events()
    summary = await harness.run({"prompt": "pytest -q", "disallowed_tools": ["Write"]})
    print(summary["result"])
    print(client.live_count())
    print([e["kind"] for e in [await lifecycle.recv() for _ in range(4)]])

    # A session keeps its sandbox until it is stopped.
    session = await harness.session()
    print(session.session_id, client.live_count())
    await session.close()
    print(client.live_count())


asyncio.run(main())
