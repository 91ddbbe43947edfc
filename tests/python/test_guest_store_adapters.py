"""The guest submodule's memory store and embedder adapters (build_guest_memory_store,
build_guest_embedder): dict views in, JSON results read back, and their failure texts.
The module hands these adapters out only as opaque handles, so a test-only module drives
them directly."""
import asyncio

import pytest

from kelvo_agents._native import guest

ext = pytest.importorskip("_store_adapter_test")

NS = {"scope": "agent", "id": "a1"}


def item(**over):
    base = {"id": "m1", "kind": "episodic", "scope": "agent", "ns": "a1", "payload": {"k": [1]},
            "timestamp_ms": 42, "tags": ["t"]}
    base.update(over)
    return base


def test_the_handles_build_and_keep_their_key():
    guest.clear_factories()
    guest.register_memory_factory("m", object())
    guest.register_embedder_factory("small", object())
    assert repr(guest.build_guest_memory_store("m")) == "GuestMemoryStore(key=m)"
    assert repr(guest.build_guest_embedder("small")) == "GuestEmbedder(key=small)"
    with pytest.raises(KeyError, match="no memory store registered with key nope"):
        guest.build_guest_memory_store("nope")
    guest.clear_factories()


@pytest.mark.asyncio
async def test_put_hands_the_item_dict_and_awaits_what_comes_back():
    seen = []

    class Store:
        async def put(self, d):
            await asyncio.sleep(0)
            seen.append(d)
            return {"ignored": True}

    await ext.store_put("k", Store(), item())
    assert seen[0]["id"] == "m1" and seen[0]["payload"] == {"k": [1]} and seen[0]["tags"] == ["t"]

    loop = asyncio.get_running_loop()
    failed = loop.create_future()
    failed.set_exception(OSError("disk full"))

    class FutureStore:
        def put(self, d):
            return failed
    # A returned future is awaited: its failure is the put's failure.
    with pytest.raises(RuntimeError, match="^memory operation failed: guest memory_store k: RuntimeError: "
                                           "OSError: disk full$"):
        await ext.store_put("k", FutureStore(), item())

    class Raising:
        def put(self, d):
            raise ValueError("bad")
    with pytest.raises(RuntimeError, match="^memory operation failed: guest memory_store k: ValueError: bad$"):
        await ext.store_put("k", Raising(), item())


def listing(answer):
    class Store:
        def list(self, ns, limit):
            Store.args = (ns, limit)
            return answer
    return Store()


@pytest.mark.asyncio
async def test_list_reads_items_leniently_in_array_order():
    store = listing([
        {"id": "a", "kind": "semantic", "namespace": {"scope": "team", "id": "t"}},
        {"id": "b", "kind": "working", "namespace": NS, "payload": None, "timestamp_ms": -5,
         "tags": ["x", 1, "y"]},
        {"id": "c", "kind": "scratchpad", "namespace": NS, "timestamp_ms": 2**63},
        {"id": "d", "kind": "episodic", "namespace": NS, "timestamp_ms": 1.0, "tags": "nope"},
    ])
    got = await ext.store_list("k", store, "agent", "a1", 1)
    assert type(store).args == ({"scope": "agent", "id": "a1"}, 1)
    assert [(i["id"], i["kind"], i["scope"], i["ns"], i["payload"], i["timestamp_ms"], i["tags"]) for i in got] == [
        ("a", "semantic", "team", "t", None, 0, []),
        ("b", "working", "agent", "a1", None, -5, ["x", "y"]),
        ("c", "scratchpad", "agent", "a1", None, 0, []),
        ("d", "episodic", "agent", "a1", None, 0, []),
    ]  # not trimmed to the limit, not filtered by namespace
    assert await ext.store_list("k", listing([]), "agent", "a1", 5) == []


@pytest.mark.parametrize("answer,text", [
    (None, "expected array, got null"),
    ({"id": "x"}, 'expected array, got {"id":"x"}'),
    (["x"], "ValueError: memory item must be an object"),
    ([{"id": 1, "kind": "episodic", "namespace": NS}], "ValueError: memory item missing id"),
    ([{"id": "x", "namespace": NS}], "ValueError: memory item missing kind"),
    ([{"id": "x", "kind": "Episodic", "namespace": NS}], "ValueError: unknown memory kind Episodic"),
    ([{"id": "x", "kind": "episodic"}], "ValueError: memory item missing namespace"),
    ([{"id": "x", "kind": "episodic", "namespace": {"id": "a"}}], "ValueError: namespace missing scope"),
    ([{"id": "ok", "kind": "episodic", "namespace": NS}, "second"], "ValueError: memory item must be an object"),
])
@pytest.mark.asyncio
async def test_list_failures(answer, text):
    with pytest.raises(RuntimeError) as caught:
        await ext.store_list("k", listing(answer), "agent", "a1", 5)
    assert str(caught.value) == f"memory operation failed: guest memory_store k: {text}"


class Dims:
    method = type("M", (), {"dim": lambda self: 384})()
    attribute = type("A", (), {"dim": 384})()  # calling an int fails
    negative = type("N", (), {"dim": lambda self: -1})()
    raising = type("R", (), {"dim": lambda self: 1 / 0})()


@pytest.mark.parametrize("target,expected,error", [
    (Dims.method, 384, None), (Dims.attribute, 0, "TypeError: 'int' object is not callable"),
    (Dims.negative, 0, "OverflowError"), (Dims.raising, 0, "ZeroDivisionError: division by zero")])
def test_dim_answers_zero_and_reports_on_standard_error(target, expected, error, capfd):
    assert ext.embedder_dim("small", target) == expected
    err = capfd.readouterr().err
    if error is None:
        assert err == ""
    else:
        assert err.startswith(f"guest embedder small dim error: {error}") and err.count("\n") == 1


@pytest.mark.asyncio
async def test_embed_and_embed_batch():
    class E:
        def embed(self, text):
            return [1, 2.5] if text != "bad" else [1, "x"]

        async def embed_batch(self, texts):
            return [[len(t)] for t in texts]

    assert await ext.embedder_embed("e", E(), "hi") == [1.0, 2.5]
    with pytest.raises(RuntimeError, match='^inference call failed: guest embedder e: expected number, got "x"$'):
        await ext.embedder_embed("e", E(), "bad")
    assert await ext.embedder_embed_batch("e", E(), ["a", "bcd"]) == [[1.0], [3.0]]

    class Short:
        def embed_batch(self, texts):
            return [[0.0]]
    # One vector per text, or the pairing of vectors with texts would be wrong.
    with pytest.raises(RuntimeError, match="^inference call failed: guest embedder e: expected 2 embeddings, got 1$"):
        await ext.embedder_embed_batch("e", Short(), ["a", "b"])

    class NotArray:
        def embed_batch(self, texts):
            return {"a": 1}
    with pytest.raises(RuntimeError, match='^inference call failed: guest embedder e: expected array, got {"a":1}$'):
        await ext.embedder_embed_batch("e", NotArray(), ["a"])
