"""The `retriever` submodule: Document, the Retriever handle and its callable, the ten
constructors, and Python objects acting as retrievers."""
import asyncio
import math
import struct

import pytest

from kelvo_agents._native import agent, callable as kc, embed, errors, guest, ingest, memory, retriever as R

D = R.Document


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


class Recording:
    """A Python retriever answering fixed documents (per query, when given) and recording the
    queries it was asked."""

    def __init__(self, docs=(), per_query=None):
        self.docs, self.per_query, self.queries = docs, per_query or {}, []

    def retrieve(self, query):
        self.queries.append(query)
        return self.per_query.get(query, self.docs)


def from_python(target, key="r"):
    guest.register_retriever_factory(key, target)
    return R.retriever_from_factory(key)


def ids(docs):
    return [d.id for d in docs]


def test_layout_signatures_and_docstrings():
    assert R.__all__ == [
        "Document", "Retriever", "vector_retriever", "bm25_retriever", "multi_query_retriever",
        "contextual_compression_retriever", "parent_document_retriever", "ensemble_retriever",
        "self_query_retriever", "time_weighted_retriever", "embeddings_filter", "retriever_from_factory"]
    for cls in (D, R.Retriever):
        assert cls.__module__ == "kelvo_agents._native.retriever"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="^No constructor defined for Retriever$"):
        R.Retriever()
    assert D.__text_signature__ == "(id, page_content, metadata=None, score=0.0)"
    assert D.__doc__.endswith("Document — the unit a retriever returns. `page_content` is the\n"
                              "textual body, `metadata` is an arbitrary JSON-shaped dict.")
    assert R.Retriever.retrieve.__text_signature__ == "($self, query, ctx=None)"
    assert R.Retriever.as_callable.__text_signature__ == "($self)"
    assert R.Retriever.__doc__.count("\n") == 3 and "as_callable()" in R.Retriever.__doc__
    signatures = {
        R.vector_retriever: "(long_store, embedder, namespace, top_k)",
        R.bm25_retriever: "(documents, top_k=5, k1=1.5, b=0.75)",
        R.multi_query_retriever: "(base, n_queries=3, variants=None)",
        R.contextual_compression_retriever: "(base)",
        R.parent_document_retriever: "(child_retriever, mappings)",
        R.ensemble_retriever: "(members, top_k=10, weights=None)",
        R.self_query_retriever: "(base)",
        R.time_weighted_retriever: "(base, decay_rate=0.01)",
        R.embeddings_filter: "(base, embedder, threshold=0.5)",
        R.retriever_from_factory: "(key)",
    }
    for fn, sig in signatures.items():
        assert fn.__text_signature__ == sig
    assert R.parent_document_retriever.__doc__.endswith(
        "Build a `ParentDocumentRetriever`. `mappings` is a list of\n`(parent_document, [child_ids])` tuples.")
    assert repr(R.bm25_retriever([])) == "Retriever(handle)"


def test_document_values():
    d = D("a", "body")
    assert (d.id, d.page_content, d.text, d.metadata, d.score) == ("a", "body", "body", None, 0.0)
    assert repr(d) == 'Document(id="a", page_content="body", score=0.000)'
    assert repr(D('q"', 'x"\n\t\x00\x01', score=1.23456)) == \
        'Document(id="q\\"", page_content="x\\"\\n\\t\\0\\u{1}", score=1.235)'
    listed = D("a", "b", metadata=[1, 2])
    listed.metadata.append(3)
    assert listed.metadata == [1, 2]  # a new object on every read
    assert D("a", "b", {"k": {"n": 1.5}}).metadata == {"k": {"n": 1.5}}
    assert D("a", "b", score=1).score == 1.0
    assert D("a", "b", score=0.1).score == f32(0.1) != 0.1
    with pytest.raises(TypeError, match="^argument 'score': "):
        D("a", "b", score=None)
    with pytest.raises(TypeError, match="^argument 'id': "):
        D(1, "b")
    with pytest.raises(TypeError, match="^argument 'page_content': "):
        D("a", None)
    with pytest.raises(TypeError, match="not JSON serializable"):
        D("a", "b", metadata={1, 2})
    with pytest.raises(AttributeError):
        d.id = "other"


CORPUS = [D("a", "The cat sat on the mat."), D("b", "A dog ran."), D("c", "Cats, cats and a cat!"),
          D("d", "...", score=9.0)]


@pytest.mark.asyncio
async def test_bm25_ranks_and_ignores_k1_and_b():
    r = R.bm25_retriever(CORPUS)
    got = await r.retrieve("cat")
    assert ids(got) == ["c", "a"]
    assert got[0].score > got[1].score > 0
    doubled = await r.retrieve("CAT! cat")
    assert [d.score for d in doubled] == [2 * d.score for d in got]
    same = await R.bm25_retriever(CORPUS, top_k=5, k1=9.0, b=0.0).retrieve("cat")
    assert [(d.id, d.score) for d in same] == [(d.id, d.score) for d in got]
    assert ids(await R.bm25_retriever(CORPUS, top_k=1).retrieve("cat")) == ["c"]
    assert await R.bm25_retriever([]).retrieve("cat") == []
    assert await r.retrieve("?!") == []
    assert ids(await R.bm25_retriever(CORPUS, top_k=2**64 - 1).retrieve("a")) == ["b", "c"]
    # The corpus is a copy: the stored score is replaced, the metadata kept.
    meta = await R.bm25_retriever([D("m", "words here", {"k": 1}, 5.0)]).retrieve("words")
    assert (meta[0].metadata, meta[0].score != 5.0) == ({"k": 1}, True)


@pytest.mark.parametrize("call, arg, exc", [
    (lambda: R.bm25_retriever("abc"), "documents", TypeError),
    (lambda: R.bm25_retriever([D("a", "b"), "x"]), "documents", TypeError),
    (lambda: R.bm25_retriever([], k1="high"), "k1", TypeError),
    (lambda: R.bm25_retriever([], top_k=-1), "top_k", OverflowError),
    (lambda: R.bm25_retriever([], top_k=None), "top_k", TypeError),
    (lambda: R.ensemble_retriever([R.bm25_retriever([])], weights=["x"]), "weights", TypeError),
    (lambda: R.ensemble_retriever("ab"), "members", TypeError),
    (lambda: R.multi_query_retriever(R.bm25_retriever([]), variants="ab"), "variants", TypeError),
    (lambda: R.self_query_retriever(D("a", "b")), "base", TypeError),
    (lambda: R.time_weighted_retriever(R.bm25_retriever([]), decay_rate=None), "decay_rate", TypeError),
    (lambda: R.embeddings_filter(R.bm25_retriever([]), embed.mock_embedder(2), threshold="x"), "threshold", TypeError),
    (lambda: R.parent_document_retriever(R.bm25_retriever([]), [[D("p", "t"), ["c"]]]), "mappings", TypeError),
    (lambda: R.parent_document_retriever(R.bm25_retriever([]), [(D("p", "t"), ["c"], 1)]), "mappings", TypeError),
    (lambda: R.parent_document_retriever(R.bm25_retriever([]), [(D("p", "t"), [1])]), "mappings", TypeError),
    (lambda: R.parent_document_retriever(R.bm25_retriever([]), [(D("p", "t"), "c")]), "mappings", TypeError),
    (lambda: R.vector_retriever(memory.in_memory_long_store(), embed.mock_embedder(2), ["a"], 3), "namespace",
     TypeError),
    # The ingest submodule's Document is another class.
    (lambda: R.bm25_retriever([ingest.Document("a", "b")]), "documents", TypeError),
    (lambda: R.parent_document_retriever(R.bm25_retriever([]), [(ingest.Document("p", "t"), ["c"])]), "mappings",
     TypeError),
])
def test_constructor_argument_errors_name_the_argument(call, arg, exc):
    with pytest.raises(exc) as info:
        call()
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{arg}': ")


def test_missing_arguments_and_unregistered_keys():
    with pytest.raises(TypeError, match="top_k"):
        R.vector_retriever(memory.in_memory_long_store(), embed.mock_embedder(2), memory.Namespace([]))
    with pytest.raises(KeyError, match=r"no guest factory registered under \(retriever, nope\)"):
        R.retriever_from_factory("nope")


@pytest.mark.asyncio
async def test_ensemble_fuses_by_reciprocal_rank():
    m1 = from_python(Recording([D("a", "first a"), D("b", "b")]), "m1")
    m2 = from_python(Recording([{"id": "b", "text": "b"}, {"id": "c", "text": "c"}]), "m2")
    got = await R.ensemble_retriever([m1, m2]).retrieve("q")
    assert ids(got) == ["b", "a", "c"]
    assert [d.score for d in got] == [f32(f32(1 / 61) + f32(1 / 62)), f32(1 / 61), f32(1 / 62)]
    assert got[1].text == "first a"
    weighted = await R.ensemble_retriever([m1, m2], weights=[5.0]).retrieve("q")
    assert [(d.id, d.score) for d in weighted] == [(d.id, d.score) for d in got]
    assert ids(await R.ensemble_retriever([m1, m2], top_k=1).retrieve("q")) == ["b"]
    assert await R.ensemble_retriever([]).retrieve("q") == []
    twice = await R.ensemble_retriever([m1, m1]).retrieve("q")
    assert twice[0].score == f32(2 * f32(1 / 61))


@pytest.mark.asyncio
@pytest.mark.parametrize("kwargs, queries", [
    ({}, ["cats", "cats variant0", "cats variant1", "cats variant2"]),
    ({"n_queries": 0}, ["cats", "cats variant0"]),
    ({"variants": []}, ["cats"]),
    ({"variants": ["x"], "n_queries": 5}, ["cats", "cats x"]),
])
async def test_multi_query_asks_every_variant(kwargs, queries):
    base = Recording([D("a", "a", score=0.5)], per_query={"cats": [D("a", "first", score=0.2)]})
    got = await R.multi_query_retriever(from_python(base), **kwargs).retrieve("cats")
    assert base.queries == queries
    assert [(d.id, d.text) for d in got] == [("a", "first")]
    assert got[0].score == (0.5 if len(queries) > 1 else f32(0.2))


def test_multi_query_refuses_a_variant_count_that_cannot_be_built():
    base = R.bm25_retriever([])
    with pytest.raises(ValueError, match="n_queries must be at most 10000"):
        R.multi_query_retriever(base, n_queries=2**63)
    # Given variants decide the count, whatever n_queries says.
    R.multi_query_retriever(base, n_queries=2**63, variants=["x"])
    R.multi_query_retriever(base, n_queries=10_000)


@pytest.mark.asyncio
async def test_self_query_filters_on_string_metadata():
    base = Recording([D("s", "s", {"year": "2020", "status": "open"}), D("n", "n", {"year": 2020, "status": "open"}),
                      D("o", "o", {"year": "2020", "status": "closed"}), D("x", "x")])
    sq = R.self_query_retriever(from_python(base))
    assert ids(await sq.retrieve("year:2020 status:open cats  purr")) == ["s"]
    assert base.queries[-1] == "cats purr"
    assert ids(await sq.retrieve("plain\twords")) == ["s", "n", "o", "x"]
    assert base.queries[-1] == "plain words"


@pytest.mark.asyncio
async def test_parent_document_returns_parents_once_at_their_best_child():
    child = R.bm25_retriever([D("p1#0", "cat"), D("p1#1", "cat cat cat"), D("p2#0", "cat and dog"), D("lone", "cat")])
    pd = R.parent_document_retriever(child, [(D("p1", "the whole first", {"k": 1}), ["p1#0", "p1#1"]),
                                             (D("p2", "the whole second"), ("p2#0",))])
    got = await pd.retrieve("cat")
    children = await child.retrieve("cat")
    assert ids(got) == ["p1", "p2"]
    assert (got[0].text, got[0].metadata, got[0].score) == ("the whole first", {"k": 1}, children[0].score)


@pytest.mark.asyncio
async def test_time_weighted_decays_old_documents():
    import time
    now = int(time.time() * 1000)
    day = 24 * 3_600_000
    base = Recording([D("old", "o", {"ts_ms": now - day}, 1.0), D("none", "n", None, 0.9),
                      D("exp", "e", {"ts_ms": 1.7e12}, 0.85), D("future", "f", {"ts_ms": now + day}, 0.8)])
    got = await R.time_weighted_retriever(from_python(base)).retrieve("q")
    assert ids(got) == ["none", "exp", "future", "old"]
    assert got[3].score == pytest.approx(math.exp(-0.24), abs=1e-4)
    assert [d.score for d in got[:3]] == [f32(0.9), f32(0.85), f32(0.8)]
    flat = await R.time_weighted_retriever(from_python(base), decay_rate=0.0).retrieve("q")
    assert ids(flat) == ["old", "none", "exp", "future"]


@pytest.mark.asyncio
async def test_contextual_compression_keeps_relevant_sentences():
    base = from_python(Recording([D("a", "The cat sat. A dog ran. Cats purr.", score=0.5), D("b", "Birds sing.")]))
    cc = R.contextual_compression_retriever(base)
    got = await cc.retrieve("cat")
    assert [(d.id, d.text, d.score) for d in got] == [("a", "The cat sat. Cats purr", 0.5)]
    assert [d.text for d in await cc.retrieve("DOG")] == ["A dog ran"]
    assert await cc.retrieve("?") == []


@pytest.mark.asyncio
async def test_vector_retriever_and_embeddings_filter():
    store, emb = memory.in_memory_long_store(), embed.mock_embedder(8)
    ns = memory.Namespace(["docs"])
    for key, text in [("k1", "cats purr"), ("k2", "dogs bark")]:
        await store.put(ns, key, {"text": text, "metadata": {"src": key}}, await emb.embed(text))
    await store.put(ns, "bare", "just a string", await emb.embed("cats purr"))
    vr = R.vector_retriever(store, emb, ns, 2)
    got = await vr.retrieve("cats purr")
    assert [(d.id, d.text) for d in got] == [("k1", "cats purr"), ("bare", "")]
    assert got[0].metadata == {"text": "cats purr", "metadata": {"src": "k1"}}
    assert got[0].score == pytest.approx(1.0)
    everything = await R.vector_retriever(store, emb, memory.Namespace([]), 10).retrieve("x")
    assert len(everything) == 3

    words = R.bm25_retriever([D("same", "cats purr", score=7.0), D("other", "cats flee")])
    kept = await R.embeddings_filter(words, emb, threshold=0.999).retrieve("cats purr")
    assert [(d.id, d.score) for d in kept] == [("same", pytest.approx(1.0))]
    assert len(await R.embeddings_filter(words, emb, threshold=-1.0).retrieve("cats")) == 2


@pytest.mark.asyncio
async def test_vector_retrieval_over_ingested_chunks(tmp_path):
    f = tmp_path / "pets.md"
    f.write_text("# Cats\nThe cat sat. A cat purred.\n# Dogs\nThe dog ran. It barked.\n")
    store, emb, ns = memory.in_memory_long_store(), embed.mock_embedder(16), memory.Namespace(["kb"])
    pipeline = (ingest.IngestPipeline().loader(ingest.markdown_loader([str(f)]))
                .splitter(ingest.markdown_header_splitter()).embedder(emb).long_store(store).namespace(ns).build())
    await pipeline.call(None)
    vectors = R.vector_retriever(store, emb, ns, 1)
    [hit] = await vectors.retrieve("# Dogs\nThe dog ran. It barked.")
    assert hit.id.startswith(str(f)) and hit.text.startswith("# Dogs")
    assert hit.metadata["metadata"]["path"] == str(f) and hit.metadata["text"] == hit.text
    [short] = await R.contextual_compression_retriever(vectors).retrieve("# Dogs\nThe dog ran. It barked.")
    assert short.id == hit.id


class Item:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.asyncio
async def test_python_retriever_items_convert():
    items = [
        {"id": "d1", "text": "by text", "page_content": "ignored", "score": 0.5, "metadata": {"k": [1]}},
        {"id": "d2", "page_content": "by page_content", "score": "high"},
        Item(id="o1", page_content="attribute", score=None, metadata=None),
        D("doc", "a Document", {"m": 1}, 0.25),
        {"id": "d3", "text": "no score"},
    ]
    got = await from_python(Recording(items)).retrieve("q")
    assert [(d.id, d.text, d.metadata, d.score) for d in got] == [
        ("d1", "by text", {"k": [1]}, 0.5), ("d2", "by page_content", None, 0.0), ("o1", "attribute", None, 0.0),
        ("doc", "a Document", {"m": 1}, 0.25), ("d3", "no score", None, 0.0)]


@pytest.mark.asyncio
async def test_python_retriever_instance_rules():
    made = []

    def factory():
        made.append(1)
        return Recording([D("f", "from factory")])

    r = from_python(factory, "f")
    assert made == []  # built lazily, anew on every retrieval
    await r.retrieve("a")
    await r.retrieve("b")
    assert len(made) == 2

    class ByClass:
        def retrieve(query):  # the class itself is the instance
            return [{"id": query, "text": "t"}]

    assert ids(await from_python(ByClass, "c").retrieve("cq")) == ["cq"]

    class Async:
        async def retrieve(self, query):
            await asyncio.sleep(0)
            return (x for x in [{"id": query, "text": "t"}])

    assert ids(await from_python(Async(), "a").retrieve("aq")) == ["aq"]

    # Registered once: a later registration under the key does not change the retriever.
    first = from_python(Recording([D("one", "1")]), "k")
    guest.register_retriever_factory("k", Recording([D("two", "2")]))
    assert ids(await first.retrieve("q")) == ["one"]


@pytest.mark.asyncio
@pytest.mark.parametrize("target, text", [
    (Recording([{"text": "no id"}]), "internal: py retriever result: AttributeError: 'dict' object has no attribute 'id'"),
    (Recording([{"id": 7, "text": "t"}]), "internal: py retriever result: TypeError: "),
    (Recording([{"id": "a"}]), "internal: py retriever result: AttributeError: "),
    (Recording([{"id": "a", "text": "t", "metadata": {1, 2}}]), "internal: py retriever result: TypeError: "),
    (Recording(None), "internal: py retriever result: TypeError: 'NoneType' object is not iterable"),
    (42, "internal: py retriever: AttributeError: 'int' object has no attribute 'retrieve'"),
    (Item(retrieve=lambda q: 1 / 0), "internal: py retriever: ZeroDivisionError: division by zero"),
])
async def test_python_retriever_failures(target, text):
    r = from_python(target)  # built even when the target is broken
    with pytest.raises(errors.AgentError) as info:
        await r.retrieve("q")
    assert str(info.value).startswith(text)


@pytest.mark.asyncio
async def test_retrieve_arguments_and_context():
    r = R.bm25_retriever(CORPUS)
    with pytest.raises(ValueError, match="^ctx must be a dict or None$"):
        r.retrieve("q", ctx=5)
    with pytest.raises(TypeError, match="^argument 'query': "):
        r.retrieve(5)
    assert ids(await r.retrieve(query="cat", ctx={"trace": ["t"]})) == ["c", "a"]

    seen = []

    class WithCtx:
        def retrieve(self, *args):
            seen.append(args)
            return []

    await from_python(WithCtx()).retrieve("q", {"agent_id": "x"})
    assert seen == [("q",)]  # the context never reaches Python


@pytest.mark.asyncio
async def test_as_callable_reads_the_query_and_writes_documents():
    base = Recording([D("a", "alpha", {"k": "v"}, 0.5), D("n", "nan", None, float("nan"))])
    c = from_python(base).as_callable()
    assert c.label == "retriever"
    first = await c.call("hello")
    assert await c.call({"query": "hello"}) == first
    assert first == [{"id": "a", "metadata": {"k": "v"}, "page_content": "alpha", "score": 0.5, "text": "alpha"},
                     {"id": "n", "metadata": None, "page_content": "nan", "score": None, "text": "nan"}]
    assert list(first[0]) == ["id", "metadata", "page_content", "score", "text"]
    for empty in ({"query": 7}, {}, None):
        await c.call(empty)
    await c.call()
    assert base.queries == ["hello", "hello", "", "", "", ""]

    # Inside a pipeline: the retriever's output feeds the next stage.
    bm25 = R.bm25_retriever(CORPUS).as_callable()
    count = kc.lambda_(lambda docs, ctx: [d["id"] for d in docs])
    builder = kc.Pipeline.from_(bm25)
    builder.then(count)
    pipeline = builder.build()
    assert await pipeline.call({"query": "cat"}) == ["c", "a"]

    failing = from_python(Recording(None)).as_callable()
    with pytest.raises(errors.AgentError, match="py retriever result"):
        await failing.call("q")


def test_as_callable_blocks_from_synchronous_code():
    out = R.bm25_retriever(CORPUS).as_callable().call_sync("dog")
    assert [(d["id"], d["text"], d["page_content"]) for d in out] == [("b", "A dog ran.", "A dog ran.")]
    assert out[0]["score"] > 0


class RetrievingMemory:
    """An agent memory strategy that recalls through a retriever."""

    def __init__(self, r):
        self.r, self.recalled = r, []

    async def retrieve(self, ctx, budget):
        docs = await self.r.retrieve(ctx["turn"]["user"])
        self.recalled.append(ids(docs))
        return [{"source_id": d.id, "text": d.page_content, "score": d.score, "estimated_tokens": 4} for d in docs]

    def store(self, item):
        pass


class Instructions:
    def render(self, ctx, budget):
        return {"system_prompt": "Be brief.", "estimated_tokens": 0}


class NoSkills:
    def applicable(self, ctx, budget):
        return []


@pytest.mark.asyncio
async def test_an_agent_turn_recalls_through_a_retriever():
    mem = RetrievingMemory(R.bm25_retriever(CORPUS))
    guest.register_strategy_factory("instruction", "i", Instructions())
    guest.register_strategy_factory("skill", "s", NoSkills())
    guest.register_strategy_factory("memory", "m", mem)
    bot = agent.Agent.from_spec(agent.AgentSpec("a1", "mock"), "i", "m", "s")
    result = await bot.run_turn("where is the cat?")
    assert result.text
    assert mem.recalled == [["a", "c"]]
