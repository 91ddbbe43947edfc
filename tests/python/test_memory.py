"""The `memory` submodule: in-memory stores and long stores, Namespace and StoreItem, the
memory strategy constructors, and an agent whose memory is a strategy built here."""
import asyncio
import math

import pytest

from kelvo_agents._native import agent, core, errors, guest, memory, strategy

NS = memory.Namespace


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def test_layout_signatures_and_reprs():
    assert memory.__all__ == [
        "MemoryStore", "LongStore", "Namespace", "StoreItem", "in_memory_store", "memory_store_from_factory",
        "in_memory_long_store", "long_store_from_factory", "recency_memory_strategy",
        "summarizing_memory_strategy", "chained_memory_strategy"]
    for cls in (memory.MemoryStore, memory.LongStore, memory.StoreItem):
        assert cls.__module__ == "kelvo_agents._native.memory"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert memory.Namespace.__text_signature__ == "(parts)"
    assert memory.LongStore.search.__text_signature__ == "($self, namespace, top_k, query_embedding=None)"
    assert memory.recency_memory_strategy.__text_signature__ == "(store, limit=8, tokens_per_item=32)"
    assert repr(memory.in_memory_store()) == "MemoryStore(handle)"
    assert repr(memory.in_memory_long_store()) == "LongStore(handle)"


def test_namespace_values():
    assert repr(NS([])) == "Namespace([])"
    assert repr(NS(("users", 'a"b\n'))) == 'Namespace(["users", "a\\"b\\n"])'
    assert NS.from_parts(["a", ""]).parts == ["a", ""]
    ns = NS(["a"])
    ns.parts.append("mutated")
    assert ns.parts == ["a"]  # a new list on every read
    assert NS(["a"]) != NS(["a"])  # no value equality of its own
    for bad in ("users", None, ["a", 1]):
        with pytest.raises(TypeError, match="^argument 'parts': "):
            NS(bad)


@pytest.mark.asyncio
async def test_put_then_search_finds_the_entry():
    s = memory.in_memory_long_store()
    await s.put(NS(["u"]), "k", {"text": "x"}, [1, 0])
    hits = await s.search(NS(["u"]), 10, [1, 0])
    assert repr(hits) == '[StoreItem(key="k", ns=["u"], score=1.000)]'
    item = hits[0]
    assert (item.key, item.namespace.parts, item.value, item.embedding) == ("k", ["u"], {"text": "x"}, [1.0, 0.0])
    assert item.created_at_ms == item.updated_at_ms > 0


@pytest.mark.asyncio
async def test_long_store_put_get_delete():
    s = memory.in_memory_long_store()
    assert await s.get(NS(["a"]), "k") is None
    assert await s.delete(NS(["a"]), "k") is None
    await s.put(NS(["a", "b"]), "k", 1, [0.5, 0.5])
    first = await s.get(NS(["a", "b"]), "k")
    await asyncio.sleep(0.002)
    await s.put(NS(["a", "b"]), "k", (2, {3: "x"}))
    second = await s.get(NS(["a", "b"]), "k")
    assert second.value == [2, {"3": "x"}]  # through the JSON bridge
    assert second.embedding == [0.5, 0.5]  # an absent embedding keeps the stored one
    assert second.created_at_ms == first.created_at_ms and second.updated_at_ms >= first.updated_at_ms
    assert second.value is not second.value  # a new object on every read
    # get and delete need the exact namespace; search takes it as a prefix.
    assert await s.get(NS(["a"]), "k") is None
    await s.delete(NS(["a"]), "k")
    assert len(await s.search(NS(["a"]), 10)) == 1
    await s.delete(NS(["a", "b"]), "k")
    assert await s.search(NS([]), 10) == []


@pytest.mark.asyncio
async def test_long_store_search_orders():
    s = memory.in_memory_long_store()
    for ns, key, emb in ((["u"], "plain", None), (["u", "x"], "near", [1, 1]), (["ux"], "elsewhere", [1, 0]),
                         (["u"], "exact", [1, 0]), (["u"], "other-length", [1, 0, 0])):
        await s.put(NS(ns), key, 0, emb)
        await asyncio.sleep(0.002)  # distinct update times
    by_time = await s.search(NS(["u"]), 10)
    assert [i.key for i in by_time] == ["other-length", "exact", "near", "plain"]
    assert {i.score for i in by_time} == {0.0}
    by_score = await s.search(NS(["u"]), 10, [1, 0])
    assert [i.key for i in by_score] == ["exact", "near", "plain", "other-length"]
    assert by_score[1].score == pytest.approx(math.sqrt(0.5))
    assert await s.search(NS(["u"]), 0, [1, 0]) == []
    with pytest.raises(OverflowError):
        await s.search(NS(["u"]), -1)


@pytest.mark.asyncio
async def test_long_store_lists_namespaces_in_first_appearance_order():
    s = memory.in_memory_long_store()
    for parts in (["a", "b"], ["a"], ["a", "b"], ["c"]):
        await s.put(NS(parts), str(parts), None)
    assert await s.list_namespaces(NS([])) == [["a", "b"], ["a"], ["c"]]
    assert await s.list_namespaces(NS(["a"])) == [["a", "b"], ["a"]]


@pytest.mark.asyncio
async def test_long_store_argument_errors_are_raised_by_the_call():
    s = memory.in_memory_long_store()
    cases = [
        (lambda: s.put(["u"], "k", 1), TypeError, "^argument 'namespace': "),
        (lambda: s.put(NS(["u"]), 1, 1), TypeError, "^argument 'key': "),
        # The embedding is converted before the value, whatever the value holds.
        (lambda: s.put(NS(["u"]), "k", float("nan"), "not a vector"), TypeError, "^argument 'embedding': "),
        (lambda: s.put(NS(["u"]), "k", {1, 2}), TypeError, "not JSON serializable"),
        (lambda: s.search(NS(["u"]), "3"), TypeError, "^argument 'top_k': "),
        (lambda: s.search(NS(["u"]), 3, ["x"]), TypeError, "^argument 'query_embedding': "),
        (lambda: s.list_namespaces(("a",)), TypeError, "^argument 'prefix': "),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
    with pytest.raises(RuntimeError):
        s.put(NS(["u"]), "k", float("nan"))  # not standard JSON: refused before anything is stored
    assert await s.search(NS([]), 10) == []


@pytest.mark.asyncio
async def test_stores_are_shared_by_reference_only():
    a, b = memory.in_memory_long_store(), memory.in_memory_long_store()
    await a.put(NS(["x"]), "k", 1)
    assert await b.get(NS(["x"]), "k") is None
    m = memory.in_memory_store()
    alias = m
    await m.put(core.MemoryItem("i", core.MemoryKind.episodic(), core.MemoryNamespace.agent("a"), "p"))
    assert len(await alias.list(core.MemoryNamespace.agent("a"), 5)) == 1


@pytest.mark.asyncio
async def test_memory_store_lists_newest_first():
    m = memory.in_memory_store()
    ns = core.MemoryNamespace.agent("a1")
    kind = core.MemoryKind.episodic()
    for id_, ts in (("old", 5), ("new", 9), ("tie", 9)):
        await m.put(core.MemoryItem(id_, kind, ns, {"id": id_}, timestamp_ms=ts))
    await m.put(core.MemoryItem("new", kind, ns, None, timestamp_ms=9))  # duplicates are kept
    await m.put(core.MemoryItem("team", kind, core.MemoryNamespace.team("a1"), None, timestamp_ms=99))
    assert [i.id for i in await m.list(ns, 10)] == ["new", "tie", "new", "old"]
    assert [i.id for i in await m.list(ns, 2)] == ["new", "tie"]
    assert await m.list(ns, 0) == []
    with pytest.raises(TypeError, match="^argument 'item': "):
        m.put({"id": "x"})
    with pytest.raises(TypeError, match="^argument 'namespace': "):
        m.list(NS(["a1"]), 1)


def test_strategy_constructors_check_their_arguments():
    store = memory.in_memory_store()
    recency = memory.recency_memory_strategy(store)
    assert type(recency) is strategy.MemoryStrategyHandle and repr(recency) == "MemoryStrategyHandle"
    memory.recency_memory_strategy(store, tokens_per_item=2**32 - 1)
    assert repr(memory.summarizing_memory_strategy(recency)) == "MemoryStrategyHandle"
    memory.chained_memory_strategy([])
    memory.chained_memory_strategy((recency, recency))
    cases = [
        (lambda: memory.recency_memory_strategy(store, None), TypeError, "^argument 'limit': "),
        (lambda: memory.recency_memory_strategy(memory.in_memory_long_store()), TypeError, "^argument 'store': "),
        (lambda: memory.recency_memory_strategy(store, tokens_per_item=2**32), OverflowError, None),
        (lambda: memory.recency_memory_strategy(store, limit=-1), OverflowError, None),
        (lambda: memory.summarizing_memory_strategy(store), TypeError, "^argument 'inner': "),
        (lambda: memory.summarizing_memory_strategy(recency, 2**32), OverflowError, None),
        (lambda: memory.chained_memory_strategy("abc"), TypeError, "^argument 'strategies': "),
        (lambda: memory.chained_memory_strategy([recency, store]), TypeError, "^argument 'strategies': "),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()


class Instructions:
    """Records the token share each turn's instruction strategy is offered."""

    def __init__(self):
        self.shares = []

    def render(self, ctx, budget):
        self.shares.append(budget["remaining"])
        return {"system_prompt": "Be brief.", "estimated_tokens": 0}


class NoSkills:
    def applicable(self, ctx, budget):
        return []


def make_agent(memory_handle, instructions):
    guest.register_strategy_factory("instruction", "i", instructions)
    guest.register_strategy_factory("skill", "s", NoSkills())
    guest.register_strategy_factory("memory", "recent", memory_handle)
    return agent.Agent.from_spec(agent.AgentSpec("a1", "mock"), "i", "recent", "s")


@pytest.mark.asyncio
async def test_agent_turns_store_their_exchange_and_recall_it_next_turn():
    store = memory.in_memory_store()
    instructions = Instructions()
    bot = make_agent(memory.recency_memory_strategy(store, tokens_per_item=100), instructions)
    first = await bot.run_turn("the door is blue")
    items = await store.list(core.MemoryNamespace.agent("a1"), 10)
    assert [(i.kind, i.payload) for i in items] == [
        (core.MemoryKind.episodic(), {"assistant": first.text, "user": "the door is blue"})]
    await bot.run_turn("what colour was the door?")
    assert len(await store.list(core.MemoryNamespace.agent("a1"), 10)) == 2
    # The second turn recalled the first exchange: its 100 tokens came out of the turn's
    # budget before the instruction strategy got half of what was left.
    assert instructions.shares == [4000, 3950]


@pytest.mark.asyncio
async def test_composed_strategies_share_one_store():
    store = memory.in_memory_store()
    recency = memory.recency_memory_strategy(store, tokens_per_item=10)
    chained = memory.chained_memory_strategy([recency, memory.summarizing_memory_strategy(recency, 5)])
    instructions = Instructions()
    bot = make_agent(chained, instructions)
    await bot.run_turn("one")
    await bot.run_turn("two")
    # Both members stored each exchange in the one store.
    assert len(await store.list(core.MemoryNamespace.agent("a1"), 10)) == 4
    # Turn two: the two recalled items cost 10 each, twice over (the summary keeps what
    # the inner strategy charged).
    assert instructions.shares == [4000, (8000 - 40) // 2]
