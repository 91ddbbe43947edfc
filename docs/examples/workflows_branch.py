"""An invoke step, then a branch that picks one of two steps; the other side is skipped."""
import asyncio

from kelvo_agents._native import workflow as kw


class Score:
    def call(self, order, ctx):
        return {"total": sum(order["items"])}


class Review:
    async def call(self, value, ctx):  # coroutines are awaited on the caller's loop
        await asyncio.sleep(0)
        return {"route": value["branch"], "action": "hold for review"}


class Ship:
    def call(self, value, ctx):
        return {"route": value["branch"], "action": "ship now"}


class Notify:
    def call(self, value, ctx):
        return {**value, "notified": True}


kw.register_workflow_callable("score", Score())
kw.register_workflow_callable("review", Review())
kw.register_workflow_callable("ship", Ship())
kw.register_workflow_callable("notify", Notify())
# A predicate answers with a bool; anything else (or an exception) counts as False.
kw.register_workflow_predicate("is_large", lambda value: value["total"] > 100)

spec = {
    "id": "orders",
    "entry": "score",
    "steps": {
        "score": {"kind": "invoke", "callable_key": "score"},
        "check": {"kind": "branch", "predicate_key": "is_large", "if_true": "review", "if_false": "ship"},
        "review": {"kind": "invoke", "callable_key": "review"},
        "ship": {"kind": "invoke", "callable_key": "ship"},
        "zz_notify": {"kind": "invoke", "callable_key": "notify"},
    },
    "edges": [
        ["score", "check"],
        ["check", "review"],
        ["check", "ship"],
        ["review", "zz_notify"],
        ["ship", "zz_notify"],
    ],
}


async def main():
    runner = kw.WorkflowRunner.from_dict(spec)
    print(await runner.run({"items": [60, 70]}))
    print(await runner.run({"items": [5, 10]}))


asyncio.run(main())
