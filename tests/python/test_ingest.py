"""The ingest submodule from Python: documents, loaders over real files, every splitter, the
embedding cache, Python-backed loaders, splitters and caches, and the pipeline end to end."""
import asyncio
import json
import os
import threading

import pytest

from kelvo_agents._native import embed, errors, guest, ingest, memory, retriever

AgentError = errors.AgentError

Doc = ingest.Document
NS = memory.Namespace


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def texts(docs):
    return [d.text for d in docs]


def ids(docs):
    return [d.id for d in docs]


# --- Document and CodeLang -------------------------------------------------------------

@pytest.mark.parametrize("doc, shown", [
    (Doc("a", ""), 'Document(id="a", text_len=0, score=0.000)'),
    (Doc("a", "é"), 'Document(id="a", text_len=2, score=0.000)'),
    (Doc('q"\\', "x", score=1.23456), 'Document(id="q\\"\\\\", text_len=1, score=1.235)'),
    (Doc("t\n\x01", "", None, 2), 'Document(id="t\\n\\u{1}", text_len=0, score=2.000)'),
])
def test_document_repr(doc, shown):
    assert repr(doc) == shown


def test_document_fields_are_copies():
    d = Doc("a", "body", {"k": [1, 2]}, 0.1)
    assert d.score == 0.10000000149011612
    m = d.metadata
    m["k"].append(3)
    assert d.metadata == {"k": [1, 2]}
    assert Doc("a", "b").metadata is None
    with pytest.raises(RuntimeError):
        Doc("a", "b", float("nan"))
    with pytest.raises(TypeError, match="argument 'id'"):
        Doc(1, "b")
    with pytest.raises(AttributeError):
        d.text = "other"
    # The retriever's Document is another class.
    assert getattr(retriever, "Document", None) is not Doc


def test_code_lang():
    L = ingest.CodeLang
    assert [int(L.Rust), int(L.Python), int(L.Js)] == [0, 1, 2]
    assert repr(L.Python) == "CodeLang.Python"
    assert L.Rust == L.Rust and L.Rust != L.Js
    assert (L.Rust == 0) is False
    with pytest.raises(TypeError):
        L.Rust < L.Js
    with pytest.raises(TypeError):
        hash(L.Python)
    with pytest.raises(TypeError, match="No constructor defined for CodeLang"):
        L()


# --- Loaders -------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_loaders_read_their_files(tmp_path):
    t = tmp_path / "a.txt"
    t.write_text("hello\r\nworld\n")
    md = tmp_path / "b.md"
    md.write_text("# T\n")
    j = tmp_path / "c.json"
    j.write_text(json.dumps([{"id": "j1", "text": "jt", "metadata": {"m": 1}}, 5]))
    c = tmp_path / "d.csv"
    c.write_text('id,text\n1,"one, with comma"\n2\n3,"say ""hi"""\n')

    [doc] = await ingest.text_loader([str(t)]).load()
    assert (doc.id, doc.text, doc.metadata) == (str(t), "hello\r\nworld\n", {"path": str(t)})
    [doc] = await ingest.markdown_loader([str(md)]).load()
    assert doc.metadata == {"kind": "markdown", "path": str(md)}
    docs = await ingest.json_loader([str(j)], pointer="/ignored").load()
    assert [(d.id, d.text, d.metadata) for d in docs] == [("j1", "jt", {"m": 1}), ("", "", None)]
    docs = await ingest.csv_loader([str(c)]).load()
    assert ids(docs) == [f"{c}#0", f"{c}#2"]
    assert texts(docs) == ["one, with comma", 'say "hi"']
    assert docs[0].metadata == {"id": "1", "text": "one, with comma"}
    assert await ingest.text_loader([]).load() == []


@pytest.mark.asyncio
async def test_loader_failures(tmp_path):
    good = tmp_path / "g.txt"
    good.write_text("x")
    missing = tmp_path / "missing.txt"
    obj = tmp_path / "o.json"
    obj.write_text("{}")
    csv = tmp_path / "h.csv"
    csv.write_text("Text\nx\n")
    fifo = tmp_path / "pipe.txt"
    os.mkfifo(fifo)  # no writer: reading it would wait for one for ever
    cases = [
        (ingest.text_loader([str(good), str(missing)]), f"internal: read {missing}: No such file or directory"),
        (ingest.text_loader([str(fifo)]), f"internal: read {fifo}: not a regular file"),
        (ingest.json_loader([str(tmp_path)]), f"internal: read {tmp_path}: Is a directory"),
        (ingest.json_loader([str(obj)]), f"internal: {obj}: not a JSON array"),
        (ingest.csv_loader([str(csv)], text_field="text"), "internal: text field text missing"),
    ]
    for loader, message in cases:
        with pytest.raises(AgentError) as e:
            await loader.load()
        assert str(e.value) == message


def test_constructor_argument_errors():
    cases = [
        (lambda: ingest.text_loader("abc"), "argument 'paths'"),
        (lambda: ingest.csv_loader([], text_field=None), "argument 'text_field'"),
        (lambda: ingest.json_loader([], pointer=5), "argument 'pointer'"),
        (lambda: ingest.code_splitter(0), "argument 'lang'"),
        (lambda: ingest.semantic_splitter(embed.mock_embedder(2), threshold=None), "argument 'threshold'"),
        (lambda: ingest.cached_embedder(embed.mock_embedder(2), object()), "argument 'kv'"),
    ]
    for make, prefix in cases:
        with pytest.raises(TypeError) as e:
            make()
        assert str(e.value).startswith(prefix), str(e.value)
    with pytest.raises(OverflowError):
        ingest.token_splitter(-1, 0)
    with pytest.raises(KeyError):
        ingest.loader_from_factory("nobody")


def test_handles_print_as_handles():
    for obj, shown in [(ingest.text_loader([]), "Loader(handle)"), (ingest.token_splitter(2, 0), "Splitter(handle)"),
                       (ingest.in_memory_kv_cache(), "KvCache(handle)"),
                       (ingest.cached_embedder(embed.mock_embedder(3), ingest.in_memory_kv_cache()), "Embedder(dim=3)")]:
        assert repr(obj) == shown
    for cls in (ingest.Loader, ingest.Splitter, ingest.KvCache):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


# --- Native splitters ----------------------------------------------------------------------

@pytest.mark.parametrize("make, text, expected", [
    (lambda: ingest.recursive_character_splitter(10, 3), "aaaa\n\nbbbb\n\ncccc", ["aaaa\n\nbbbb", "bbbcccc"]),
    (lambda: ingest.recursive_character_splitter(3, 0), "éééé", ["ééé", "é"]),
    (lambda: ingest.token_splitter(2, 1), "a b c d e", ["a b", "b c", "c d", "d e"]),
    (lambda: ingest.markdown_header_splitter(), "# A\n# B\ntext", ["# A\n", "# B\ntext\n"]),
    (lambda: ingest.code_splitter(ingest.CodeLang.Python), "@dec\ndef f():\n  pass", ["@dec\n", "def f():\n  pass\n"]),
])
def test_native_splitters(make, text, expected):
    assert texts(make().split(Doc("d", text, {"m": 1}))) == expected


def test_window_sizes_that_cannot_progress_are_refused():
    for make in (ingest.recursive_character_splitter, ingest.token_splitter):
        with pytest.raises(ValueError, match="chunk_size must be at least 1"):
            make(0, 0)
        with pytest.raises(ValueError, match=r"overlap \(200\) must be less than chunk_size \(100\)"):
            make(100, 200)


def test_split_all_and_argument_checks():
    s = ingest.token_splitter(1, 0)
    out = s.split_all([Doc("d", "x y"), Doc("e", "z")])
    assert ids(out) == ["d#tk0", "d#tk1", "e#tk0"]
    assert out[0].metadata is None and out[0].score == 0.0
    assert s.split_all([]) == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        s.split_all("text")
    with pytest.raises(TypeError, match="argument 'doc'"):
        s.split(retriever.Document("d", "x") if hasattr(retriever, "Document") else object())


# --- Semantic splitter over a Python embedder ------------------------------------------------

class TopicEmbedder:
    """Sentences about cats point one way, everything else another; records its threads."""

    def __init__(self, fail_on=None):
        self.threads = set()
        self.fail_on = fail_on

    def embed(self, text):
        self.threads.add(threading.get_ident())
        if text == self.fail_on:
            raise ValueError(f"cannot embed {text}")
        return [1.0, 0.0] if "cat" in text else [0.0, 1.0]


def python_embedder(target, key="e"):
    guest.register_embedder_factory(key, target)
    return embed.embedder_from_factory(key)


def test_semantic_split_lets_a_python_embedder_run():
    # The embedder is Python code on another thread: a split that kept the interpreter lock
    # while waiting for it would never return.
    e = TopicEmbedder()
    s = ingest.semantic_splitter(python_embedder(e))
    out = s.split(Doc("d", "The cat sat. A cat purred. Rain fell. It poured.", {"m": 1}, 0.5))
    assert texts(out) == ["The cat sat. A cat purred", "Rain fell. It poured"]
    assert ids(out) == ["d#sem0", "d#sem1"]
    assert [d.score for d in out] == [0.0, 0.0]
    assert e.threads and threading.get_ident() not in e.threads
    # One sentence: the document itself, score kept, embedder not called.
    e.threads.clear()
    [same] = s.split(Doc("x", "only one", None, 0.5))
    assert (same.id, same.text, same.score) == ("x", "only one", 0.5)
    assert not e.threads


def test_semantic_split_failure_is_raised_not_emptied():
    s = ingest.semantic_splitter(python_embedder(TopicEmbedder(fail_on="Rain fell")))
    with pytest.raises(AgentError, match="internal: py embedder: ValueError: cannot embed Rain fell"):
        s.split(Doc("d", "A cat. Rain fell."))
    with pytest.raises(AgentError):
        s.split_all([Doc("ok", "one"), Doc("d", "A cat. Rain fell.")])


# --- Python-backed loader, splitter and cache --------------------------------------------------

def test_python_splitter():
    seen = []

    class Halves:
        def split(self, doc):
            seen.append(doc.id)
            mid = len(doc.text) // 2
            return (Doc(f"{doc.id}#h{i}", t) for i, t in enumerate((doc.text[:mid], doc.text[mid:])))

    guest.register_splitter_factory("halves", Halves())
    s = ingest.splitter_from_factory("halves")
    assert texts(s.split(Doc("d", "abcd"))) == ["ab", "cd"]
    assert ids(s.split_all([Doc("a", "xy"), Doc("b", "zw")])) == ["a#h0", "a#h1", "b#h0", "b#h1"]
    assert seen == ["d", "a", "b"]
    guest.register_splitter_factory("fresh", lambda: Halves())  # a factory: one instance per call
    assert len(ingest.splitter_from_factory("fresh").split_all([Doc("a", "xy"), Doc("b", "zw")])) == 4


class Raises:
    def split(self, doc):
        raise ValueError("bad split")


class ReturnsNone:
    def split(self, doc):
        return None


class ReturnsDicts:
    def split(self, doc):
        return [{"id": "x"}]


class Async:
    async def split(self, doc):
        return [doc]


@pytest.mark.parametrize("target, message", [
    (Raises(), "internal: py splitter: ValueError: bad split"),
    (ReturnsNone(), "internal: py splitter result: TypeError"),
    (ReturnsDicts(), "internal: py splitter result: TypeError"),
    (Async(), "internal: py splitter: TypeError: split must return an iterable of Document, not a coroutine"),
])
def test_python_splitter_failures_are_reported(target, message):
    guest.register_splitter_factory("s", target)
    s = ingest.splitter_from_factory("s")
    with pytest.raises(AgentError) as e:
        s.split(Doc("d", "x"))
    assert str(e.value).startswith(message), str(e.value)


@pytest.mark.asyncio
async def test_python_loader():
    class Gen:
        def load(self):
            yield Doc("a", "x")
            yield Doc("b", "y", {"k": 1})

    guest.register_loader_factory("gen", Gen())
    docs = await ingest.loader_from_factory("gen").load()
    assert [(d.id, d.metadata, d.score) for d in docs] == [("a", None, 0.0), ("b", {"k": 1}, 0.0)]

    class Wrong:
        def load(self):
            return [retriever.Document("a", "x")] if hasattr(retriever, "Document") else [object()]

    class AsyncFails:
        async def load(self):
            raise OSError("disk gone")

    guest.register_loader_factory("wrong", Wrong())
    guest.register_loader_factory("async", AsyncFails())
    with pytest.raises(AgentError, match="^internal: py loader result: TypeError"):
        await ingest.loader_from_factory("wrong").load()
    with pytest.raises(AgentError, match="^internal: await: OSError: disk gone"):
        await ingest.loader_from_factory("async").load()


@pytest.mark.asyncio
async def test_python_kv_cache_and_cached_embedder():
    class Cache:
        def __init__(self):
            self.data, self.calls = {}, []

        def get(self, key):
            self.calls.append(("get", key))
            return self.data.get(key)

        def put(self, key, value):
            self.calls.append(("put", key, type(value)))
            self.data[key] = value
            return "ignored"

    c = Cache()
    guest.register_kv_cache_factory("c", c)
    kv = ingest.kv_cache_from_factory("c")
    counting = TopicEmbedder()
    e = ingest.cached_embedder(python_embedder(counting), kv)
    assert await e.embed("a cat") == [1.0, 0.0]
    assert await e.embed("a cat") == [1.0, 0.0]
    [get1, put1, get2] = c.calls
    assert get1[1].startswith("default:") and len(get1[1]) == len("default:") + 16
    assert put1[2] is list
    assert get2 == get1
    assert await kv.get("missing") is None

    class StrCache:
        def get(self, key):
            return "1.0"

    guest.register_kv_cache_factory("s", StrCache())
    with pytest.raises(AgentError, match="^internal: py kv_cache get result: TypeError"):
        await ingest.kv_cache_from_factory("s").get("k")


@pytest.mark.asyncio
async def test_cached_embedders_share_one_cache_by_model():
    kv = ingest.in_memory_kv_cache()
    counting = TopicEmbedder()
    inner = python_embedder(counting)
    a, b, other = (ingest.cached_embedder(inner, kv, model_id=m) for m in ("m", "m", "n"))
    await a.embed("x")
    counting.threads.clear()
    await b.embed("x")
    assert not counting.threads  # served from the cache a filled
    await other.embed("x")
    assert counting.threads
    assert await ingest.in_memory_kv_cache().get("m:0") is None


@pytest.mark.asyncio
async def test_cached_vectors_of_another_length_are_misses():
    kv = ingest.in_memory_kv_cache()
    small = ingest.cached_embedder(embed.mock_embedder(8), kv)
    large = ingest.cached_embedder(embed.mock_embedder(384), kv)
    assert len(await small.embed("hello")) == 8
    assert large.dim() == 384
    assert await large.embed("hello") == await embed.mock_embedder(384).embed("hello")
    store = memory.in_memory_long_store()
    ns = memory.Namespace(["docs"])
    assert await ingest.ingest(store, ns, small, [ingest.Document("c", "hello")]) == 1
    assert len((await store.get(ns, "c")).embedding) == 8


# --- The pipeline and ingest -----------------------------------------------------------------

def test_pipeline_builder_checks_and_repr():
    p = ingest.IngestPipeline()
    assert repr(p) == "IngestPipeline(splitters=0, has_loader=false, has_embedder=false, has_store=false)"
    with pytest.raises(ValueError, match=r"^IngestPipeline.build\(\): loader is required \(.loader\(...\)\)$"):
        p.build()
    p.loader(ingest.text_loader([])).long_store(memory.in_memory_long_store())
    with pytest.raises(ValueError, match="embedder is required"):
        p.build()
    assert p.embedder(embed.mock_embedder(4)) is p
    with pytest.raises(TypeError, match="argument 'splitter'"):
        p.splitter(ingest.text_loader([]))
    s = ingest.token_splitter(1, 0)
    p.splitter(s).splitter(s)
    assert repr(p) == "IngestPipeline(splitters=2, has_loader=true, has_embedder=true, has_store=true)"
    assert p.build().label == "ingest_pipeline"


@pytest.mark.asyncio
async def test_pipeline_loads_splits_embeds_and_stores(tmp_path):
    f = tmp_path / "notes.md"
    f.write_text("# Cats\nThe cat sat. A cat purred.\n# Weather\nRain fell. It poured.\n")
    store = memory.in_memory_long_store()
    e = embed.mock_embedder(16)

    class Recording(dict):
        def put(self, key, value):
            self[key] = value

    cache = Recording()
    guest.register_kv_cache_factory("rec", cache)
    kv = ingest.kv_cache_from_factory("rec")
    callable_ = (ingest.IngestPipeline()
                 .loader(ingest.markdown_loader([str(f)]))
                 .splitter(ingest.markdown_header_splitter())
                 .splitter(ingest.recursive_character_splitter(20, 0))
                 .embedder(e).cache(kv).model_id("mock-16")
                 .long_store(store).namespace(NS(["kb"]))
                 .build())
    assert await callable_.call({"anything": 1}) == {"chunks": 6}
    items = await store.search(NS(["kb"]), 10)
    assert sorted(i.key for i in items) == [f"{f}#section{s}#chunk{c}" for s in (0, 1) for c in (0, 1, 2)]
    assert sorted(i.value["text"] for i in items) == [
        "# Cats", "# Weather", "A cat purred.", "It poured.", "Rain fell", "The cat sat"]
    item = await store.get(NS(["kb"]), f"{f}#section0#chunk0")
    assert item.value == {"metadata": {"kind": "markdown", "path": str(f)}, "text": "# Cats"}
    assert item.embedding == await e.embed("# Cats")
    # The model id names the cache entries; the second call is served from them.
    assert len(cache) == 6 and all(k.startswith("mock-16:") for k in cache)
    # Calling again loads and writes again.
    assert await callable_.call(None) == {"chunks": 6}
    hits = await store.search(NS(["kb"]), 1, await e.embed("# Weather"))
    assert hits[0].key == f"{f}#section1#chunk0"


@pytest.mark.asyncio
async def test_pipeline_with_a_python_semantic_embedder_and_failing_stages():
    class Docs:
        def load(self):
            return [Doc("d", "The cat sat. A cat purred. Rain fell.")]

    class AsyncTopics(TopicEmbedder):
        async def embed(self, text):  # awaited on the caller's loop inside the pipeline
            return TopicEmbedder.embed(self, text)

    guest.register_loader_factory("docs", Docs())
    store = memory.in_memory_long_store()
    sem = ingest.semantic_splitter(python_embedder(AsyncTopics(), "async"))
    run = (ingest.IngestPipeline().loader(ingest.loader_from_factory("docs")).splitter(sem)
           .embedder(embed.mock_embedder(4)).long_store(store).build())
    assert await run.call(None) == {"chunks": 2}
    assert sorted(i.key for i in await store.search(NS([]), 10)) == ["d#sem0", "d#sem1"]

    guest.register_splitter_factory("bad", Raises())
    broken = (ingest.IngestPipeline().loader(ingest.loader_from_factory("docs"))
              .splitter(ingest.splitter_from_factory("bad")).embedder(embed.mock_embedder(4))
              .long_store(store).build())
    with pytest.raises(AgentError, match="py splitter: ValueError: bad split"):
        await broken.call(None)


@pytest.mark.asyncio
async def test_ingest_function():
    store = memory.in_memory_long_store()
    calls = []

    class Counting:
        dim = 2

        def embed(self, text):
            calls.append(text)
            if text == "boom":
                raise RuntimeError("no vector")
            return [1.0, 0.0]

    e = python_embedder(Counting())
    assert await ingest.ingest(store, NS(["n"]), e, []) == 0
    assert calls == []
    assert await ingest.ingest(store, NS(["n"]), e, (Doc("a", "x", {"m": 1}), Doc("b", "y"))) == 2
    assert (await store.get(NS(["n"]), "a")).value == {"metadata": {"m": 1}, "text": "x"}
    with pytest.raises(AgentError, match="py embedder: RuntimeError: no vector"):
        await ingest.ingest(store, NS(["n"]), e, [Doc("c", "z"), Doc("d", "boom"), Doc("e", "w")])
    assert await store.get(NS(["n"]), "c") is not None
    assert await store.get(NS(["n"]), "e") is None
    with pytest.raises(TypeError, match="argument 'chunks'"):
        await ingest.ingest(store, NS(["n"]), e, "text")


@pytest.mark.asyncio
async def test_ingested_chunks_are_found_by_the_vector_retriever(tmp_path):
    if not hasattr(retriever, "vector_retriever"):
        pytest.skip("the vector retriever is not built into this module")
    f = tmp_path / "a.txt"
    f.write_text("cats purr\n\ndogs bark\n\nbirds sing")
    store = memory.in_memory_long_store()
    e = embed.mock_embedder(32)
    run = (ingest.IngestPipeline().loader(ingest.text_loader([str(f)]))
           .splitter(ingest.recursive_character_splitter(10, 0)).embedder(e).long_store(store)
           .namespace(NS(["kb"])).build())
    assert await run.call(None) == {"chunks": 3}
    r = retriever.vector_retriever(store, e, NS(["kb"]), 1)
    [hit] = await r.retrieve("dogs bark")
    assert hit.page_content == "dogs bark"
