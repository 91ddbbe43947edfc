"""Teams, departments and routers."""
import asyncio

from kelvo_agents._native import callable as kc
from kelvo_agents._native import errors, org


def answering(label):
    """A stand-in agent: a callable that answers with its own label."""
    return kc.lambda_(lambda request, ctx: label, label)


async def main():
    team = org.Team("t1", "Support")
    for name in ("agent-1", "agent-2", "agent-3"):
        team.add_agent(name, answering(name))
    support = team.build()
    print(support.label, [await support.call({"q": "help"}) for _ in range(4)])

    dept = org.Department("d1")
    dept.add_team("Billing Team", answering("Billing Team"))
    dept.add_team("Tech Support", answering("Tech Support"))
    front = dept.build()
    print(await front.call({"route": "SUPPORT"}))
    print(await front.call({"route": "legal"}))

    try:
        await org.Team("t2", "Support").build().call({})
    except errors.AgentError as e:
        print("AgentError:", e)


asyncio.run(main())
