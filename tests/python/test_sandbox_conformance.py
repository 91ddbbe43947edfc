"""The sandbox submodule against what its classes and streams promise beyond test_sandbox.py:
what every class of the module shares, the profile's comparisons with other kinds of values,
and an event stream whose receives are given up just as their events arrive."""
import asyncio

import pytest

from kelvo_agents._native import sandbox
from integration_support import assert_final_and_fixed, read_while_giving_up

P = sandbox.SandboxProfile


async def one_of_each():
    client = sandbox.SandboxClient.local_default()
    box = await client.create(P.PythonOnly)
    return {
        sandbox.SandboxClient: client,
        sandbox.Sandbox: box,
        sandbox.SandboxConfig: sandbox.SandboxConfig.mock(),
        P: P.FullStack,
        sandbox.SandboxEventStream: client.events(),
    }


# The read-only attribute of each class (None: it has none).
ATTRIBUTES = {sandbox.SandboxClient: "backend", sandbox.Sandbox: "id", sandbox.SandboxConfig: None,
              P: "value", sandbox.SandboxEventStream: None}


@pytest.mark.asyncio
@pytest.mark.parametrize("cls", list(ATTRIBUTES), ids=lambda c: c.__name__)
async def test_every_class_is_final_fixed_and_without_weak_references(cls):
    obj = (await one_of_each())[cls]
    assert_final_and_fixed(obj, [ATTRIBUTES[cls]] if ATTRIBUTES[cls] else [])


class Index:
    """Converts to an integer the way an int argument does."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("member,other,equal", [
    (P.PythonOnly, False, True),  # bool is an int
    (P.NpmOnly, True, True),
    (P.RustOnly, Index(2), True),
    (P.RustOnly, Index(3), False),
    (P.FullStack, 2 ** 80, False),  # too large for any profile: not equal, no error
    (P.FullStack, -4, False),
    (P.PythonAndNpm, "3", False),
    (P.PythonAndNpm, None, False),
    (P.PythonAndNpm, 3.0, False),
])
def test_profile_equality_with_other_values(member, other, equal):
    assert (member == other) is equal
    assert (member != other) is (not equal)
    assert (other == member) is equal, "the reflected comparison agrees"


# ---------------------------------------------------------------------------------------
# Receives given up as their events arrive


@pytest.mark.asyncio
async def test_a_receive_given_up_as_its_event_arrives_loses_nothing():
    client = sandbox.SandboxClient.local_default()
    stream = client.events()
    runs = 60

    async def produce():
        for i in range(runs):
            await client.run({"language": "bash", "code": "x" * (i + 1)})
            await asyncio.sleep(0.001)  # slow enough that no reader falls behind the channel

    got = await read_while_giving_up(stream.recv, produce)
    assert [e["kind"] for e in got] == ["created", "exec_started", "exec_ended", "destroyed"] * runs
    # Each run's events, in order, with nothing of another run between them.
    ids = [e["id"] for e in got]
    assert all(len(set(ids[i:i + 4])) == 1 for i in range(0, len(ids), 4))
