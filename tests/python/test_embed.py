"""The `embed` submodule: the mock embedder, the in-memory vector index, embedders and
indexes backed by registered Python objects, and the embedding tool strategy."""
import math
import random
import struct

import pytest

from kelvo_agents._native import embed, errors, guest, strategy


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def test_layout_and_reprs():
    assert embed.__all__ == ["Embedder", "AnnIndex", "mock_embedder", "embedder_from_factory",
                             "in_memory_ann_index", "ann_index_from_factory", "embedding_tool_strategy"]
    for cls in (embed.Embedder, embed.AnnIndex):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert embed.AnnIndex.upsert.__text_signature__ == "($self, id, vec)"
    assert repr(embed.mock_embedder(8)) == "Embedder(dim=8)"
    assert repr(embed.in_memory_ann_index(3)) == "AnnIndex(handle)"


@pytest.mark.asyncio
async def test_mock_embedder_is_deterministic_and_unit_length():
    e = embed.mock_embedder(8)
    assert e.dim() == 8
    v = await e.embed("hello world")
    assert v == await e.embed("hello world") and len(v) == 8
    assert math.isclose(sum(x * x for x in v), 1.0, rel_tol=1e-6)
    assert await e.embed("") == [0.0] * 8
    assert await embed.mock_embedder(4).embed("hello") == pytest.approx(
        [-0.955711305141449, 0.04837799817323685, 0.28429722785949707, 0.05874210223555565], abs=0)
    assert await e.embed_batch(["a", "b"]) == [await e.embed("a"), await e.embed("b")]
    assert await e.embed_batch([]) == []
    with pytest.raises(TypeError, match="^argument 'texts': "):
        e.embed_batch("ab")
    with pytest.raises(ValueError, match="^mock_embedder: dim must be at least 1$"):
        embed.mock_embedder(0)


@pytest.mark.asyncio
async def test_in_memory_index():
    idx = embed.in_memory_ann_index(3)
    await idx.upsert(1, [1, 0, 0])
    await idx.upsert(2, [0, 1, 0])
    assert await idx.search([1, 0, 0], 5) == [(1, 1.0), (2, 0.0)]
    assert await idx.len() == 2
    await idx.upsert(1, [0, 0, 1])
    assert await idx.len() == 2
    assert await idx.search([0, 0, 1], 1) == [(1, 1.0)]
    assert await idx.search([1, 0, 0], 0) == []
    with pytest.raises(errors.AgentError, match=r"^internal: vector dim 2 != index dim 3$"):
        await idx.upsert(3, [1, 0])
    with pytest.raises(errors.AgentError, match=r"^internal: query dim 2 != index dim 3$"):
        await idx.search([1, 0], 1)
    await idx.upsert(9, [0, 0, 0])
    assert (9, 0.0) in await idx.search([1, 1, 1], 10)
    assert {s for _, s in await idx.search([0, 0, 0], 10)} == {0.0}
    with pytest.raises(OverflowError):
        idx.upsert(-1, [1, 0, 0])
    with pytest.raises(TypeError, match="^argument 'vec': "):
        idx.upsert(1, "abc")
    other = embed.in_memory_ann_index(3)
    assert await other.len() == 0
    alias = idx
    assert await alias.len() == 3


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def cosine32(a, b):
    """The definition in 32-bit floats: every product and sum rounded, sums in index order."""
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot = f32(dot + f32(x * y))
        na = f32(na + f32(x * x))
        nb = f32(nb + f32(y * y))
    if na == 0 or nb == 0:
        return 0.0
    return f32(dot / f32(f32(math.sqrt(na)) * f32(math.sqrt(nb))))


@pytest.mark.asyncio
async def test_index_search_is_exact_and_stable_over_many_vectors():
    rng = random.Random(3)
    dim = 24
    idx = embed.in_memory_ann_index(dim)
    # Few distinct components: many equal scores, which must keep insertion order.
    vectors = [[f32(rng.choice([-1.0, 0.0, 0.5, 1.0, 0.1])) for _ in range(dim)] for _ in range(300)]
    for i, v in enumerate(vectors):
        await idx.upsert(i, v)
    for _ in range(3):
        q = [f32(rng.choice([-1.0, 0.0, 0.3, 1.0])) for _ in range(dim)]
        ranked = sorted(((cosine32(v, q), i) for i, v in enumerate(vectors)), key=lambda p: -p[0])  # stable
        assert await idx.search(q, 20) == [(i, s) for s, i in ranked[:20]]


class Dims:
    """Targets whose `dim` is read in each of the ways the adapter must handle."""
    attribute = type("A", (), {"dim": 384})()
    method = type("M", (), {"dim": lambda self: 384})()
    raising = type("R", (), {"dim": lambda self: 1 / 0})()
    negative = type("N", (), {"dim": lambda self: -1})()
    floating = type("F", (), {"dim": lambda self: 384.0})()
    text = type("T", (), {"dim": "384"})()

    class PlainMethod:  # called on the class, without an instance
        def dim(self):
            return 384

    class ClassAttribute:
        dim = 7


@pytest.mark.parametrize("target,expected", [
    (Dims.attribute, 384), (Dims.method, 384), (lambda: Dims.method, 0), (Dims.raising, 0),
    (Dims.negative, 0), (Dims.floating, 0), (Dims.text, 0), (Dims.PlainMethod, 0), (Dims.ClassAttribute, 7),
    (object(), 0)])
def test_factory_embedder_dim(target, expected):
    guest.register_embedder_factory("e", target)
    e = embed.embedder_from_factory("e")
    assert e.dim() == expected
    assert repr(e) == f"Embedder(dim={expected})"


def test_factory_embedder_dim_is_read_on_every_call():
    target = type("D", (), {})()
    target.dim = 3
    guest.register_embedder_factory("e", target)
    e = embed.embedder_from_factory("e")
    assert e.dim() == 3
    target.dim = 5
    assert e.dim() == 5


@pytest.mark.asyncio
async def test_factory_embedder_embed_and_batch():
    class Target:
        def __init__(self):
            self.seen = []

        def embed(self, text):
            self.seen.append(text)
            if text == "bad":
                raise ValueError("cannot")
            if text == "gen":
                return (x for x in [1.0])
            if text == "str":
                return "1.0"
            return (len(text), 2)

        def embed_batch(self, texts):
            raise AssertionError("never called")

    target = Target()
    guest.register_embedder_factory("e", target)
    e = embed.embedder_from_factory("e")
    assert await e.embed("abc") == [3.0, 2.0]
    assert await e.embed_batch(["a", "bb"]) == [[1.0, 2.0], [2.0, 2.0]]
    target.seen.clear()
    with pytest.raises(errors.AgentError, match="^internal: py embedder: ValueError: cannot$"):
        await e.embed_batch(["ok", "bad", "never"])
    assert target.seen == ["ok", "bad"]
    for text in ("gen", "str"):
        with pytest.raises(errors.AgentError, match="^internal: py embedder result: TypeError: "):
            await e.embed(text)

    class Async:
        async def embed(self, text):
            return [0.5] * len(text)
    guest.register_embedder_factory("a", Async())
    assert await embed.embedder_from_factory("a").embed("xy") == [0.5, 0.5]


@pytest.mark.asyncio
async def test_factory_ann_index():
    class Index:
        def __init__(self):
            self.calls = []

        def upsert(self, id, vec):
            self.calls.append((id, vec))

        def search(self, query, top_k):
            return [(i, 1.0 / (i + 1)) for i in range(10)]

        def len(self):
            return 5

    target = Index()
    guest.register_ann_index_factory("i", target)
    idx = embed.ann_index_from_factory("i")
    await idx.upsert(7, [])
    await idx.upsert(8, [1, 2])  # lengths are not checked
    assert target.calls == [(7, []), (8, [1.0, 2.0])]
    hits = await idx.search([1.0], 3)
    assert len(hits) == 10 and hits[1] == (1, 0.5)
    assert await idx.len() == 5

    bad = [("search", lambda q, k: [[1, 0.5]], "py ann result"), ("search", lambda q, k: [(1, 0.5, 2)], "py ann result"),
           ("search", lambda q, k: [(-1, 0.5)], "py ann result"), ("len", lambda: "5", "py ann len result"),
           ("len", lambda: -2, "py ann len result"), ("upsert", lambda i, v: 1 / 0, "py ann upsert")]
    for n, (method, fn, text) in enumerate(bad):
        target = type("T", (), {method: staticmethod(fn)})()
        guest.register_ann_index_factory(f"b{n}", target)
        idx = embed.ann_index_from_factory(f"b{n}")
        call = {"search": lambda: idx.search([1.0], 1), "len": lambda: idx.len(), "upsert": lambda: idx.upsert(1, [])}
        with pytest.raises(errors.AgentError, match=f"^internal: {text}: "):
            await call[method]()


def test_factory_key_errors_and_the_tool_strategy():
    with pytest.raises(KeyError, match=r"no guest factory registered under \(embedder, missing\)"):
        embed.embedder_from_factory("missing")
    with pytest.raises(KeyError, match=r"no guest factory registered under \(ann_index, missing\)"):
        embed.ann_index_from_factory("missing")
    handle = embed.embedding_tool_strategy(embed.mock_embedder(4))
    assert type(handle) is strategy.ToolStrategyHandle
    with pytest.raises(TypeError, match="^argument '_embedder': "):
        embed.embedding_tool_strategy(None)


def _f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def _cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / (math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


@pytest.mark.asyncio
@pytest.mark.parametrize("dim", [8192, 8193, 16384, 20000])
@pytest.mark.parametrize("count", [1, 65])
@pytest.mark.parametrize("holder", ["long store", "ann index", "ingest"])
async def test_vectors_larger_than_a_chunk(holder, dim, count):
    # A block of 64 such vectors is larger than the column's 2 MiB chunk.
    from kelvo_agents._native import ingest, memory

    rng = random.Random(dim + count)
    rows = [[_f32(rng.uniform(-1, 1)) for _ in range(dim)] for _ in range(count)]
    ns = memory.Namespace(["big"])
    if holder == "ann index":
        idx = embed.in_memory_ann_index(dim)
        for i, v in enumerate(rows):
            await idx.upsert(i, v)
        assert await idx.len() == count
        hits = await idx.search(rows[-1], count)
        scores = {i: s for i, s in hits}
    else:
        store = memory.in_memory_long_store()
        if holder == "long store":
            for i, v in enumerate(rows):
                await store.put(ns, f"k{i}", i, v)
        else:
            class Rows:
                def dim(self):
                    return dim

                def embed(self, text):
                    return rows[int(text[1:])]

            guest.register_embedder_factory("rows", Rows())
            chunks = [ingest.Document(f"k{i}", f"t{i}") for i in range(count)]
            assert await ingest.ingest(store, ns, embed.embedder_from_factory("rows"), chunks) == count
        for i, v in enumerate(rows):
            assert (await store.get(ns, f"k{i}")).embedding == v
        hits = await store.search(ns, count, rows[-1])
        scores = {int(item.key[1:]): item.score for item in hits}
    assert sorted(scores) == list(range(count))
    for i, s in scores.items():
        assert s == pytest.approx(_cosine(rows[-1], rows[i]), abs=1e-4)
    assert scores[count - 1] == pytest.approx(1.0, abs=1e-6)
