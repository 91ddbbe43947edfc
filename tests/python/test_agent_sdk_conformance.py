"""The agent_sdk submodule against what its classes and streams promise beyond
test_agent_sdk.py: what every class of the module shares, and an event stream whose receives,
explicit or through `async for`, are given up just as their events arrive."""
import asyncio

import pytest

from kelvo_agents._native import agent_sdk
from integration_support import assert_final_and_fixed, read_while_giving_up

Harness = agent_sdk.AgentSdkHarness


async def one_of_each():
    h = Harness.mock()
    s = await h.session()
    return {Harness: h, agent_sdk.AgentSdkSession: s, agent_sdk.AgentSdkEventStream: h.events()}


# The read-only attribute of each class (None: it has none).
ATTRIBUTES = {Harness: "backend_name", agent_sdk.AgentSdkSession: "session_id", agent_sdk.AgentSdkEventStream: None}


@pytest.mark.asyncio
@pytest.mark.parametrize("cls", list(ATTRIBUTES), ids=lambda c: c.__name__)
async def test_every_class_is_final_fixed_and_without_weak_references(cls):
    obj = (await one_of_each())[cls]
    assert cls.__text_signature__ is None and cls.__doc__ is None
    assert_final_and_fixed(obj, [ATTRIBUTES[cls]] if ATTRIBUTES[cls] else [])


def test_only_the_event_stream_is_an_async_iterator():
    assert hasattr(agent_sdk.AgentSdkEventStream, "__aiter__") and hasattr(agent_sdk.AgentSdkEventStream, "__anext__")
    for cls in (Harness, agent_sdk.AgentSdkSession):
        assert not hasattr(cls, "__aiter__") and not hasattr(cls, "__anext__")


# ---------------------------------------------------------------------------------------
# Receives given up as their events arrive

RUN_KINDS = ["run_started", "system_init", "assistant_text_delta", "usage", "run_finished"]


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["recv", "anext"])
async def test_a_receive_given_up_as_its_event_arrives_loses_nothing(how):
    h = Harness.mock()
    stream = h.events()
    runs = 60

    async def produce():
        for i in range(runs):
            await h.run(f"p{i}")
            await asyncio.sleep(0.001)  # slow enough that no reader falls behind the channel

    read = stream.recv if how == "recv" else stream.__anext__
    got = await read_while_giving_up(read, produce)
    assert [e["kind"] for e in got] == RUN_KINDS * runs
    assert [e["text"] for e in got if e["kind"] == "assistant_text_delta"] == [f"[mock] p{i}" for i in range(runs)]
