"""Python objects as executable tools: registering, invoking and collecting them."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import agent_sdk, guest, tool


class Weather:
    """A tool is an object with `invoke(args, ctx)`; it may be a plain or an `async def` method."""

    async def invoke(self, args, ctx):
        await asyncio.sleep(0)
        if args["city"] == "Atlantis":
            raise LookupError("no such city")
        return {"city": args["city"], "temp_c": 3}


class Clock:
    def invoke(self, args, ctx):
        return {"now": "2026-12-15T09:00:00Z", "asked_by": ctx["tool_call_id"]}


def descriptor(name, text):
    return tool.ToolDescriptor(name, name, text)


async def main():
    # Only a registration with a descriptor makes a tool that tool sets and agents can use.
    print(guest.register_tool_factory("weather", Weather(), descriptor("weather", "Current weather.")))
    guest.register_tool_factory("clock", Clock(), descriptor("clock", "Tells the time."))
    guest.register_tool_factory("draft", Clock())  # no descriptor: invisible to tool sets

    # invoke_tool runs a registered tool through the same adapter an agent turn uses.
    print(await agent_sdk.invoke_tool("weather", {"city": "Oslo"}))
    print(await agent_sdk.invoke_tool("clock", {}))
    try:
        await agent_sdk.invoke_tool("weather", {"city": "Atlantis"})
    except AgentError as e:
        print(e)
    try:
        agent_sdk.invoke_tool("draft", {})  # raised at the call, before anything is awaited
    except KeyError as e:
        print("KeyError:", e.args[0])

    # Without keys, a tool set takes every tool registered with a descriptor, in
    # registration order; with keys, exactly those, in the given order.
    print(guest.build_guest_toolset("toolbox", "1.0.0"))
    print(guest.build_guest_toolset("toolbox", "1.0.0", ["clock"]))
    try:
        guest.build_guest_toolset("toolbox", "1.0.0", ["clock", "draft"])
    except KeyError as e:
        print("KeyError:", e.args[0])


asyncio.run(main())
