"""An engine Callable as a workflow step: not a target on its own, but through a small wrapper."""
import asyncio

from kelvo_agents._native import callable as kc
from kelvo_agents._native import errors
from kelvo_agents._native import workflow as kw

# A retried, time-limited Callable of the engine, as a pipeline stage would use it.
shout = kc.with_timeout(kc.with_retry(kc.lambda_(lambda text, ctx: text.upper(), "shout"), max_attempts=2), 1000)


class Step:
    """Makes a Callable a workflow target: awaits its `call` on the event loop of the run."""

    def __init__(self, the_callable):
        self.the_callable = the_callable

    async def call(self, x, ctx):
        return await self.the_callable.call(x)


def one_step(key):
    return {"id": f"wf-{key}", "entry": "s", "steps": {"s": {"kind": "invoke", "callable_key": key}}}


async def main():
    # Given as it is, its call(input, {}) runs where no event loop is running, and the run fails.
    kw.register_workflow_callable("bare", shout)
    try:
        await kw.WorkflowRunner.from_dict(one_step("bare")).run("hello")
    except errors.WorkflowError as e:
        print("WorkflowError:", e)

    kw.register_workflow_callable("wrapped", Step(shout))
    print(await kw.WorkflowRunner.from_dict(one_step("wrapped")).run("hello"))


asyncio.run(main())
