"""A synchronous guest that waits for the event loop: the loop keeps running meanwhile."""
import asyncio
import threading

from kelvo_agents._native import workflow as kw


async def main():
    ready = threading.Event()

    def predicate(value):
        # Runs on an engine thread while the workflow waits for it: waiting here for something
        # the loop does is fine, the loop goes on.
        return ready.wait(5)

    kw.register_workflow_predicate("ready", predicate)
    runner = kw.WorkflowRunner.from_dict({
        "id": "w", "entry": "check",
        "steps": {"check": {"kind": "branch", "predicate_key": "ready", "if_true": "go", "if_false": "stop"}},
    })
    run = runner.run({"n": 1})  # converts the input; nothing of the run has happened yet
    ticks = 0
    while not ready.is_set():
        await asyncio.sleep(0.01)  # the loop ticks on while the predicate waits
        ticks += 1
        if ticks == 5:
            ready.set()
    print(await run)
    print("ticks while the predicate waited:", ticks)


asyncio.run(main())
