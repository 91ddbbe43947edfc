"""Trace events on a bus: callbacks, streams and the dictionary form of an event."""
import asyncio

from kelvo_agents._native import observability as obs


def payload(event):
    """The event's kind and fields, without the wall-clock time it was stamped with."""
    d = event.to_dict()
    del d["timestamp_ms"]
    return d


async def main():
    bus = obs.EventBus()

    # A callback sees each event as it is emitted, on the emitting thread.
    seen = []
    bus.subscribe(seen.append)
    bus.emit_tool_invoked("calc", 17, 3, True)
    bus.emit_agent_turn("a1", 120, 40, 250)
    bus.emit_run("backpressure", run_id="r1")
    for event in seen:
        print(event.kind, event.run_id, payload(event))

    # A stream queues every event emitted after it was opened, in order.
    stream = bus.stream()
    bus.emit_workflow_step("wf", "fetch", "invoke", 12, True)
    bus.emit_workflow_step("wf", "rank", "invoke", 8, False)
    async for event in stream:
        step = event.to_dict()["event"]
        print("streamed", step["step_id"], step["ok"])
        if step["step_id"] == "rank":
            break

    # emit_run publishes only queue-pressure events; the other kinds have typed helpers.
    try:
        bus.emit_run("agent_turn")
    except RuntimeError as e:
        print(e)


asyncio.run(main())
