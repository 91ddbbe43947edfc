"""Helpers shared by the tests of the integration submodules (channel, sandbox, coding_cli,
agent_sdk)."""
import asyncio
import threading
import weakref

import pytest


def assert_final_and_fixed(obj, attributes=()):
    """`obj`'s class cannot be subclassed, its instances take no new attributes and no weak
    references, and each of `attributes` is read-only."""
    cls = type(obj)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        obj.anything = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    for name in attributes:
        before = getattr(obj, name)
        with pytest.raises(AttributeError):
            setattr(obj, name, "changed")
        assert getattr(obj, name) == before


async def read_while_giving_up(read, produce, patience=0.0002, settle=0.5):
    """Everything `read()` yields while `produce` runs on a thread of its own.

    `produce` is an async function run in a fresh event loop on another thread, so items arrive
    while this loop is busy. Meanwhile every read here is given up after `patience` seconds,
    often just as its item arrives; once `produce` has ended, reads go on until nothing has come
    for `settle` seconds. A read that is given up must leave its item to the next one, so what
    comes back is every item, in order.
    """
    failure = []

    def run():
        try:
            asyncio.run(produce())
        except BaseException as e:  # reported to the test below
            failure.append(e)

    producer = threading.Thread(target=run)
    producer.start()
    got = []
    try:
        while producer.is_alive():
            try:
                item = await asyncio.wait_for(read(), patience)
            except asyncio.TimeoutError:
                continue
            if item is None:
                break
            got.append(item)
    finally:
        producer.join()
    if failure:
        raise failure[0]
    while True:
        try:
            item = await asyncio.wait_for(read(), settle)
        except asyncio.TimeoutError:
            return got
        if item is None:
            return got
        got.append(item)
