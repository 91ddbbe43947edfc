"""A swarm of agents that hand a request to one another."""
import asyncio

from kelvo_agents._native import callable as kc
from kelvo_agents._native import org


def triage(request, ctx):
    print("triage saw:", request)
    return {"Command": {"Handoff": {"target": "billing", "payload": request}}}


def billing(request, ctx):
    print("billing saw the handoff of:", request["Command"]["Handoff"]["payload"])
    return {"done": True, "answer": "refund issued"}


async def main():
    swarm = org.swarm_loop("triage", [kc.lambda_(triage, "triage"), kc.lambda_(billing, "billing")])
    print(swarm.label)
    print(await swarm.call("I was charged twice"))


asyncio.run(main())
