"""The asyncio bridge, shown through the frame test module's native awaitables."""
import asyncio
import contextvars
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _frame_test as f
from thread_support import thread_names

request_id = contextvars.ContextVar("request_id", default=None)


@pytest.mark.asyncio
async def test_native_awaitable_returns_its_value():
    assert await f.sleep(1) == 1
    assert await f.noop() is None


@pytest.mark.asyncio
async def test_native_failure_surfaces_as_internal_failure():
    with pytest.raises(BaseException) as info:
        await f.fail_async()
    assert type(info.value).__name__ == "PanicException"
    assert "native task blew up" in str(info.value)


@pytest.mark.asyncio
async def test_cancelling_the_awaitable_cancels_the_native_task():
    before = f.cancellations()
    task = asyncio.ensure_future(f.sleep(10_000))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    deadline = time.monotonic() + 5
    while f.cancellations() == before and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert f.cancellations() == before + 1


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels_cleanly():
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(f.sleep(10_000), 0.05)


@pytest.mark.asyncio
async def test_many_concurrent_awaits():
    results = await asyncio.gather(*(f.sleep(i % 5) for i in range(500)))
    assert results == [i % 5 for i in range(500)]


@pytest.mark.asyncio
async def test_native_code_awaits_a_coroutine_in_the_callers_context():
    request_id.set("r-42")
    seen = {}

    async def guest():
        seen["loop"] = asyncio.get_running_loop()
        seen["thread"] = threading.get_ident()
        await asyncio.sleep(0)
        return request_id.get()

    assert await f.call_coroutine(guest) == "r-42"
    assert seen["loop"] is asyncio.get_running_loop()
    assert seen["thread"] == threading.get_ident()


@pytest.mark.asyncio
async def test_coroutine_exception_is_reported_with_its_type():
    async def guest():
        raise ValueError("bad")

    with pytest.raises(RuntimeError, match="^ValueError: bad$"):
        await f.call_coroutine(guest)


@pytest.mark.asyncio
async def test_many_native_tasks_awaiting_python_coroutines():
    async def guest(i):
        await asyncio.sleep(0.001)
        return i * 2

    out = await asyncio.gather(*(f.call_coroutine(lambda i=i: guest(i)) for i in range(200)))
    assert out == [i * 2 for i in range(200)]


def test_awaitable_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        f.noop()


def test_blocking_call_releases_the_gil():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        assert f.block_sleep(200) == 200
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 10


def test_nested_block_on_a_runtime_thread_is_refused():
    assert f.nested_block().startswith("RuntimeError: cannot block on a kelvo runtime")


@pytest.mark.asyncio
async def test_runtime_threads_are_named():
    f.block_sleep(1)
    await f.noop()
    names = set(thread_names())
    assert {"kelvo-agents-py", "kelvo-asyncio"} <= names


def test_no_runtime_thread_before_first_use():
    code = textwrap.dedent("""
        import os, kelvo_agents._native, _frame_test as f
        def names():
            return sorted(open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task"))
        before = names()
        f.block_sleep(1)
        print(before, "kelvo-agents-py" in names())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    assert out.stdout.strip().endswith("True")
    assert "kelvo" not in out.stdout.split("]")[0]


def test_loop_closing_with_native_work_pending_does_not_hang():
    code = textwrap.dedent("""
        import asyncio, _frame_test as f
        async def main():
            asyncio.ensure_future(f.sleep(300))
            async def guest():
                await asyncio.sleep(10)
            asyncio.ensure_future(f.call_coroutine(guest))
            await asyncio.sleep(0.05)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()
        import time; time.sleep(0.5)   # the native sleep finishes against a closed loop
        print("done")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"


def test_exit_with_native_work_pending_does_not_hang():
    code = textwrap.dedent("""
        import asyncio, _frame_test as f
        async def main():
            asyncio.ensure_future(f.sleep(100_000))
            await asyncio.sleep(0.01)
        asyncio.run(main())
        print("exiting")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"


def test_python_subscriber_never_deadlocks_against_emitters():
    # Native threads deliver under the bus lock and need the GIL for the subscriber, while
    # this thread (holding the GIL) keeps emitting: a GIL held across the bus lock would hang.
    seen = []
    total = f.bus_stress(seen.append, 4, 300)
    assert total == 1500
    assert len(seen) == 1500
    assert seen.count("python") == 300


def test_loops_without_fd_readers_still_get_results():
    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def go():
        return [await f.sleep(1)] + await asyncio.gather(*(f.sleep(0) for _ in range(50)))

    loop = NoReaderLoop()
    try:
        assert loop.run_until_complete(go()) == [1] + [0] * 50
    finally:
        loop.close()


TUPLE_RESULTS = [(), (1,), (1, 2), ((3, 4),)]


@pytest.mark.parametrize("value", TUPLE_RESULTS, ids=repr)
def test_a_tuple_result_is_one_value_on_both_delivery_paths(value):
    # A tuple handed to Future.set_result must arrive whole, not as its argument list.
    async def guest():
        return value

    async def go():
        return await asyncio.wait_for(f.call_coroutine(guest), 10)

    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    for loop in (asyncio.new_event_loop(), NoReaderLoop()):
        try:
            assert loop.run_until_complete(go()) == value
        finally:
            loop.close()


def test_each_loop_gets_its_own_wakeups():
    async def go():
        return await f.sleep(1)

    for _ in range(3):
        assert asyncio.run(go()) == 1


@pytest.mark.asyncio
async def test_guest_coroutine_context_changes_stay_inside_it():
    request_id.set("outer")

    async def guest():
        request_id.set("inner")
        return request_id.get()

    assert await f.call_coroutine(guest) == "inner"
    assert request_id.get() == "outer"


@pytest.mark.asyncio
async def test_cancelling_the_awaitable_cancels_the_guest_coroutine():
    started = asyncio.Event()
    ended = asyncio.Event()
    seen = {}

    async def guest():
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen["cancelled"] = True
            raise
        finally:
            ended.set()

    task = asyncio.ensure_future(f.call_coroutine(guest))
    await asyncio.wait_for(started.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(ended.wait(), 10)
    assert seen == {"cancelled": True}
