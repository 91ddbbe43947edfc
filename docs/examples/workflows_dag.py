"""A workflow as a DAG: steps by id, edges between them, one value threaded through."""
import asyncio

from kelvo_agents._native import errors
from kelvo_agents._native import workflow as kw


class Note:
    """A workflow callable: `call(input, ctx)` gets the current value and an empty dict."""

    def __init__(self, name):
        self.name = name

    def call(self, value, ctx):
        return {"trail": value["trail"] + [self.name]}


for name in ("fetch", "clean", "tag", "store"):
    kw.register_workflow_callable(name, Note(name))

spec = {
    "id": "ingest",
    "entry": "fetch",
    "steps": {name: {"kind": "invoke", "callable_key": name} for name in ("fetch", "clean", "tag", "store")},
    # fetch -> clean -> store and fetch -> tag -> store
    "edges": [["fetch", "clean"], ["fetch", "tag"], ["clean", "store"], ["tag", "store"]],
}


async def main():
    runner = kw.WorkflowRunner.from_dict(spec)
    # Of the steps ready at the same time, the greatest id runs first: tag before clean.
    print(await runner.run({"trail": []}))

    cyclic = dict(spec, id="loop", edges=spec["edges"] + [["store", "fetch"]])
    try:
        await kw.WorkflowRunner.from_dict(cyclic).run({"trail": []})
    except errors.WorkflowError as e:
        print("WorkflowError:", e)

    try:
        kw.WorkflowRunner.from_dict({"id": "x", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": "nope"}}})
    except KeyError as e:
        print("KeyError:", e.args[0])

    print(kw.StepKind.loop_(), kw.StepKind("branch") == kw.StepKind.branch())


asyncio.run(main())
