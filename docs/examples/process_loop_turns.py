"""What awaiting the engine leaves your loop: its turns while a task awaits quick calls one
after another, the other work while a synchronous guest blocks, and a closed loop's memory."""
import asyncio
import gc
import threading
import time
import weakref

from kelvo_agents._native import callable as kc
from kelvo_agents._native import workflow as kw

double = kc.lambda_(lambda x, ctx: 2 * x)


async def main():
    # A ticker beside a task that awaits quick calls back to back keeps its beats: each await
    # gives the loop a pass.
    beats = 0

    async def ticker():
        nonlocal beats
        while True:
            await asyncio.sleep(0.001)
            beats += 1

    ticking = asyncio.ensure_future(ticker())
    loop = asyncio.get_running_loop()
    end = loop.time() + 0.5
    while loop.time() < end:
        await double.call(1)
    ticking.cancel()
    print("the ticker kept beating:", beats > 100)

    # A predicate that blocks holds up only the run that reached it: a call made meanwhile
    # answers while the predicate still waits.
    ready = threading.Event()
    kw.register_workflow_predicate("ready", lambda value: ready.wait(5))
    runner = kw.WorkflowRunner.from_dict({
        "id": "w", "entry": "check",
        "steps": {"check": {"kind": "branch", "predicate_key": "ready", "if_true": "go", "if_false": "stop"}},
    })
    run = runner.run({"n": 1})
    print(await double.call(21))  # answered while the predicate waits
    ready.set()
    print(await run)


asyncio.run(main())


slow = kc.lambda_(lambda x, ctx: time.sleep(0.05) or x)


async def start():
    slow.call(1)  # still running when the loop closes
    await asyncio.sleep(0.01)

# A loop closed without cancelling what is in flight keeps nothing alive: one collection frees it.
loop = asyncio.new_event_loop()
loop.run_until_complete(start())
loop.close()
closed = weakref.ref(loop)
del loop
gc.collect()
print("the closed loop was freed:", closed() is None)
