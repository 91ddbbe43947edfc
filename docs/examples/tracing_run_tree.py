"""Folding events into a run tree and writing it out three ways."""
import asyncio
import json
import sys

from kelvo_agents._native import observability as obs


async def main():
    bus = obs.EventBus()
    builder = obs.RunTreeBuilder()
    builder.attach(bus)

    # Only events that carry a run id make runs; a parent not seen yet gets a placeholder.
    bus.emit_agent_turn("a1", 10, 5, 30)  # no run id: not in the tree
    bus.emit_run("backpressure", run_id="queue-1", parent_run_id="session")
    bus.emit_run("backpressure", run_id="queue-2", parent_run_id="session")
    bus.emit_run("backpressure", run_id="queue-1")  # a second event of the same run

    sys.stdout.flush()  # the tree goes straight to the process's standard output
    await builder.flush_stdout()

    for line in await builder.flush_jsonl():
        run = json.loads(line)
        print(run["run_id"], run["kind"], run["name"], "parent:", run["parent_run_id"],
              "children:", run["children"], "events:", len(run["events"]))

    records = sorted((json.loads(line) for line in await builder.flush_langsmith("demo")), key=lambda r: r["id"])
    print(list(records[0]))
    for record in records:
        print(record["id"], record["parent_run_id"], record["run_type"], record["project"])


asyncio.run(main())
