"""Tracers: a JSON-lines file and a Python-registered tracer attached to a bus."""
import asyncio
import json
import os
import tempfile

from kelvo_agents._native import guest, observability as obs


class Collector:
    """A tracer of your own: `on_event` for each event, `flush` at the end; either may be async."""

    def __init__(self):
        self.kinds = []
        self.all_seen = asyncio.Event()

    async def on_event(self, event):
        self.kinds.append(event.kind)
        if len(self.kinds) == 3:
            self.all_seen.set()

    def flush(self):
        print("collector flushed after", self.kinds)


async def main():
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "trace.jsonl")

    bus = obs.EventBus()
    file_tracer = obs.jsonl_tracer(path)
    bus.attach_tracer(file_tracer)  # also attaches the tracer's own run tree to the bus

    collector = Collector()
    guest.register_tracer_factory("collector", collector)
    mine = obs.tracer_from_factory("collector")
    bus.attach_tracer(mine)

    bus.emit_run("backpressure", run_id="step-1", parent_run_id="job")
    bus.emit_run("backpressure", run_id="step-2", parent_run_id="job")
    bus.emit_tool_invoked("calc", 1, 2, True)

    # Emitting never waits for a tracer: deliveries run on their own, in order.
    await asyncio.wait_for(collector.all_seen.wait(), 10)
    await mine.flush()

    await file_tracer.flush()
    await file_tracer.flush()  # flushing again appends every run again
    with open(path) as f:
        print([json.loads(line)["run_id"] for line in f])

    # A tracer shaped for a tracing service takes a key only for parity with a real client:
    # it is never stored, and no transport exists, so such a tracer writes nowhere.
    print(obs.lang_smith_tracer("sk-not-kept", "demo"))


asyncio.run(main())
