"""Stores backed by registered Python objects: memory_store_from_factory and
long_store_from_factory, sync and `async def`, and what the native side makes of their
answers."""
import asyncio

import pytest

from kelvo_agents._native import agent, core, errors, guest, memory

NS = memory.Namespace


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def long_store(target, key="ls"):
    guest.register_long_store_factory(key, target)
    return memory.long_store_from_factory(key)


async def real_item(key="k", value=1, embedding=None):
    """A StoreItem can only come from a store: Python code cannot construct one."""
    s = memory.in_memory_long_store()
    await s.put(NS(["src"]), key, value, embedding)
    return await s.get(NS(["src"]), key)


class Recording:
    """A long store that records every call and answers from `answers`."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        if name not in ("put", "get", "delete", "search", "list_namespaces"):
            raise AttributeError(name)

        def method(*args):
            self.calls.append((name, args))
            return self.answers.get(name)
        return method


@pytest.mark.asyncio
async def test_every_operation_reaches_the_python_object_with_its_arguments():
    item = await real_item()
    target = Recording(get=item, search=[item], list_namespaces=[["a", "b"], ("c",)])
    s = long_store(target)
    await s.put(NS(["a"]), "k", {"v": [1, 2]})
    await s.put(NS(["a"]), "k", 7, [1, 2.5])
    got = await s.get(NS(["a"]), "k")
    await s.delete(NS(["a"]), "k")
    found = await s.search(NS(["a"]), 3, [0.5])
    spaces = await s.list_namespaces(NS([]))
    names = [c[0] for c in target.calls]
    assert names == ["put", "put", "get", "delete", "search", "list_namespaces"]
    ns, key, value, emb = target.calls[0][1]
    assert (type(ns), ns.parts, key, value, emb) == (memory.Namespace, ["a"], "k", {"v": [1, 2]}, None)
    assert target.calls[1][1][3] == [1.0, 2.5]
    # The guest protocol takes the query before top_k.
    assert target.calls[4][1][1:] == ([0.5], 3)
    assert (got.key, got.value, found[0].key) == ("k", 1, "k")
    assert spaces == [["a", "b"], ["c"]]


@pytest.mark.asyncio
async def test_instance_resolution_and_call_failures():
    made = []

    def factory():
        made.append(1)
        return Recording()
    s = long_store(factory)
    await s.get(NS(["a"]), "k")
    await s.get(NS(["a"]), "k")
    assert len(made) == 2  # a fresh instance for every operation

    with pytest.raises(errors.AgentError, match="^internal: py long_store get: AttributeError: "):
        await long_store(object(), "plain").get(NS(["a"]), "k")

    class Store:  # registered as a class: the method is called on the class itself
        def get(self, ns, key):
            return None
    with pytest.raises(errors.AgentError, match="^internal: py long_store get: TypeError: .*missing 1 required"):
        await long_store(Store, "cls").get(NS(["a"]), "k")

    class Raising:
        def get(self, ns, key):
            raise KeyError("x")
    with pytest.raises(errors.AgentError, match="^internal: py long_store get: KeyError: 'x'$") as caught:
        await long_store(Raising(), "raise").get(NS(["a"]), "k")
    assert type(caught.value.__cause__) is KeyError  # the store's own exception


@pytest.mark.asyncio
async def test_result_conversions():
    item = await real_item()

    def gen(n):
        return (item for _ in range(n))
    cases = [
        ("get", {"get": {"key": "k"}}, "py long_store get result: TypeError"),
        ("search", {"search": [item, {"key": "k"}]}, "py long_store search result: TypeError"),
        ("list_namespaces", {"list_namespaces": [["a"], "bare"]}, "py long_store list_namespaces result: TypeError"),
        ("list_namespaces", {"list_namespaces": [NS(["a"])]}, "py long_store list_namespaces result: TypeError"),
        ("list_namespaces", {"list_namespaces": [["a", 1]]}, "py long_store list_namespaces result: TypeError"),
    ]
    for op, answers, text in cases:
        s = long_store(Recording(**answers), op)
        call = {"get": lambda: s.get(NS([]), "k"), "search": lambda: s.search(NS([]), 1),
                "list_namespaces": lambda: s.list_namespaces(NS([]))}[op]
        with pytest.raises(errors.AgentError, match=f"^internal: {text}: "):
            await call()
    # Any iterable serves, and nothing trims it to top_k.
    s = long_store(Recording(search=gen(10)), "gen")
    assert len(await s.search(NS([]), 3)) == 10


class AsyncStore:
    def __init__(self):
        self.items = {}

    async def put(self, ns, key, value, embedding):
        await asyncio.sleep(0)
        self.items[key] = value

    async def get(self, ns, key):
        await asyncio.sleep(0)
        if key == "boom":
            raise ValueError("bad key")
        return None


@pytest.mark.asyncio
async def test_async_methods_are_awaited_on_the_callers_loop():
    target = AsyncStore()
    s = long_store(target)
    await s.put(NS(["a"]), "k", 5)
    assert target.items == {"k": 5}
    assert await s.get(NS(["a"]), "k") is None
    with pytest.raises(errors.AgentError, match="^internal: await: ValueError: bad key$"):
        await s.get(NS(["a"]), "boom")


@pytest.mark.asyncio
async def test_futures_and_tasks_are_awaited_not_taken_as_done():
    loop = asyncio.get_running_loop()
    failed_write = loop.create_future()
    failed_write.set_exception(OSError("disk full"))
    resolved_get = loop.create_future()
    resolved_get.set_result(await real_item("from-future"))

    class FutureStore:
        def put(self, ns, key, value, embedding):
            return failed_write

        def get(self, ns, key):
            return resolved_get

        def delete(self, ns, key):
            return asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "deleted"), loop)

    s = long_store(FutureStore())
    # A put whose future fails has not stored anything: the failure is reported.
    with pytest.raises(errors.AgentError, match="^internal: await: OSError: disk full$"):
        await s.put(NS(["a"]), "k", 1)
    assert (await s.get(NS(["a"]), "k")).key == "from-future"
    # A concurrent.futures.Future is no awaitable: taken as the (ignored) result.
    assert await s.delete(NS(["a"]), "k") is None

    gate = loop.create_future()
    entered = asyncio.Event()

    class GatedStore:
        def put(self, ns, key, value, embedding):
            loop.call_soon_threadsafe(entered.set)
            return gate

    pending = asyncio.ensure_future(long_store(GatedStore(), "gated").put(NS(["a"]), "k", 1))
    await asyncio.wait_for(entered.wait(), 10)
    await asyncio.sleep(0)
    assert not pending.done()  # cannot finish before the store's future does
    gate.set_result(None)
    assert await asyncio.wait_for(pending, 10) is None


@pytest.mark.asyncio
async def test_factory_memory_store_exchanges_memory_items():
    ns = core.MemoryNamespace.agent("a1")
    kind = core.MemoryKind.semantic()

    class Store:
        def __init__(self):
            self.put_items = []

        def put(self, item):
            self.put_items.append(item)

        def list(self, namespace, limit):
            # More than the limit, and of another namespace: passed on as given.
            return [core.MemoryItem(f"m{i}", kind, core.MemoryNamespace.team("t"), i, timestamp_ms=i)
                    for i in range(limit + 2)]

    target = Store()
    guest.register_memory_factory("m", target)
    s = memory.memory_store_from_factory("m")
    await s.put(core.MemoryItem("x", kind, ns, {"a": 1}, timestamp_ms=3))
    assert [(i.id, i.payload, i.timestamp_ms) for i in target.put_items] == [("x", {"a": 1}, 3)]
    assert [i.id for i in await s.list(ns, 2)] == ["m0", "m1", "m2", "m3"]

    class Bad:
        def list(self, namespace, limit):
            return [{"id": "x"}]
    guest.register_memory_factory("bad", Bad())
    with pytest.raises(errors.AgentError, match="^internal: py memory list result: TypeError: "):
        await memory.memory_store_from_factory("bad").list(ns, 1)
    with pytest.raises(errors.AgentError, match="^internal: py memory put: AttributeError: "):
        await memory.memory_store_from_factory("bad").put(core.MemoryItem("x", kind, ns, None))


def test_missing_registrations_raise_key_error_at_the_call():
    guest.register_memory_factory("only-memory", object())
    with pytest.raises(KeyError, match=r"no guest factory registered under \(long_store, only-memory\)"):
        memory.long_store_from_factory("only-memory")
    with pytest.raises(KeyError, match=r"no guest factory registered under \(memory, nope\)"):
        memory.memory_store_from_factory("nope")


class Shares:
    def __init__(self):
        self.shares = []

    def render(self, ctx, budget):
        self.shares.append(budget["remaining"])
        return {"system_prompt": "", "estimated_tokens": 0}


class NoSkills:
    def applicable(self, ctx, budget):
        return []


@pytest.mark.asyncio
async def test_recency_over_a_python_store_never_recalls_another_agents_items():
    class Shared:
        """Answers every list with the items of two agents, as a careless shared store may."""

        def __init__(self):
            self.stored = []

        async def put(self, item):
            self.stored.append(item)

        def list(self, namespace, limit):
            kind = core.MemoryKind.episodic()
            return [core.MemoryItem("mine", kind, core.MemoryNamespace.agent("a1"), "own", timestamp_ms=2),
                    core.MemoryItem("theirs", kind, core.MemoryNamespace.agent("a2"), "secret", timestamp_ms=3)]

    target = Shared()
    guest.register_memory_factory("shared", target)
    instructions = Shares()
    guest.register_strategy_factory("instruction", "i", instructions)
    guest.register_strategy_factory("skill", "s", NoSkills())
    recency = memory.recency_memory_strategy(memory.memory_store_from_factory("shared"), tokens_per_item=100)
    guest.register_strategy_factory("memory", "m", recency)
    bot = agent.Agent.from_spec(agent.AgentSpec("a1", "mock"), "i", "m", "s")
    await bot.run_turn("hello")
    # One item recalled (100 tokens), not two.
    assert instructions.shares == [(8000 - 100) // 2]
    assert [i.payload["user"] for i in target.stored] == ["hello"]
