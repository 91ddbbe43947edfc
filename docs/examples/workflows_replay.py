"""The event log: a rerun with the same input replays, a failed run resumes."""
import asyncio

from kelvo_agents._native import errors
from kelvo_agents._native import workflow as kw

calls = []


class Step:
    def __init__(self, name, fail_times=0):
        self.name = name
        self.fail_times = fail_times

    def call(self, value, ctx):
        calls.append(self.name)
        if self.fail_times > 0:
            self.fail_times -= 1
            raise ConnectionError("upstream timed out")
        return value + [self.name]


kw.register_workflow_callable("plan", Step("plan"))
kw.register_workflow_callable("draft", Step("draft", fail_times=1))
kw.register_workflow_callable("publish", Step("publish"))

spec = {
    "id": "article",
    "entry": "plan",
    "steps": {k: {"kind": "invoke", "callable_key": k} for k in ("plan", "draft", "publish")},
    "edges": [["plan", "draft"], ["draft", "publish"]],
}


async def main():
    runner = kw.WorkflowRunner.from_dict(spec)
    try:
        await runner.run([])
    except errors.WorkflowError as e:
        print("first run:", e)
    print("calls:", calls)

    calls.clear()
    # Same input: plan is not run again; draft gets plan's recorded output.
    print("second run:", await runner.run([]))
    print("calls:", calls)

    calls.clear()
    # Same input after a success: the recorded result, nothing runs.
    print("third run:", await runner.run([]))
    print("calls:", calls)

    # Another input is another run.
    print("other input:", await runner.run(["intro"]))
    print("calls:", calls)


asyncio.run(main())
