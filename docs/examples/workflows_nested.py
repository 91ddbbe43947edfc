"""A step that awaits a run of its own runner with the same input: the nested run goes ahead."""
import asyncio

from kelvo_agents._native import workflow as kw

levels = []


class Outline:
    """Outlines a topic by outlining it again one level down, two levels deep."""

    async def call(self, topic, ctx):
        level = len(levels)
        levels.append(level)
        if level < 2:
            # The same input as the run this step belongs to: that run waits for this one.
            inner = await runner.run(topic)
            return inner + [f"{topic}: level {level}"]
        return [f"{topic}: level {level}"]


kw.register_workflow_callable("outline", Outline())
runner = kw.WorkflowRunner.from_dict(
    {"id": "outline", "entry": "outline", "steps": {"outline": {"kind": "invoke", "callable_key": "outline"}}})


async def main():
    print("run:", await asyncio.wait_for(runner.run("tides"), 30))
    print("step calls:", levels)
    # Every level finished under the one run id: the next run replays the outermost result.
    print("again:", await runner.run("tides"))
    print("step calls:", levels)


asyncio.run(main())
