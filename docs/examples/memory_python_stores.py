"""Stores, embedders and indexes written in Python: registered under a key, then used
wherever a native one is expected. Methods may be plain or `async def`."""
import asyncio

from kelvo_agents._native import core, embed, guest, memory

Namespace = memory.Namespace


class NotebookStore:
    """A memory store: put(item) and list(namespace, limit) with core.MemoryItem objects."""

    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)

    async def list(self, namespace, limit):
        await asyncio.sleep(0)  # e.g. a database call
        mine = [i for i in self.items if i.namespace.id == namespace.id]
        return sorted(mine, key=lambda i: -i.timestamp_ms)[:limit]


class LetterEmbedder:
    """An embedder: dim (an int or a method) and embed(text) returning numbers."""

    dim = 3

    async def embed(self, text):
        return [text.count("a"), text.count("b"), text.count("c")]


class Index:
    def __init__(self):
        self.vectors = {}

    def upsert(self, id, vec):
        self.vectors[id] = vec

    def search(self, query, top_k):
        score = lambda v: sum(x * y for x, y in zip(v, query))
        ranked = sorted(self.vectors, key=lambda i: -score(self.vectors[i]))
        return [(i, float(score(self.vectors[i]))) for i in ranked[:top_k]]  # tuples of (id, score)

    def len(self):
        return len(self.vectors)


async def main():
    notebook = NotebookStore()
    guest.register_memory_factory("notebook", notebook)
    store = memory.memory_store_from_factory("notebook")
    ns = core.MemoryNamespace.agent("a1")
    for n, text in enumerate(["first", "second"]):
        await store.put(core.MemoryItem(f"m{n}", core.MemoryKind.semantic(), ns, text, timestamp_ms=n))
    print([i.payload for i in await store.list(ns, 5)])
    # The store serves a memory strategy like any native one.
    print(memory.recency_memory_strategy(store))

    guest.register_embedder_factory("letters", LetterEmbedder())
    embedder = embed.embedder_from_factory("letters")
    print(embedder, await embedder.embed_batch(["abc", "aab"]))

    guest.register_ann_index_factory("py-index", Index())
    index = embed.ann_index_from_factory("py-index")
    for i, text in enumerate(["aaa", "bbb", "abc"]):
        await index.upsert(i, await embedder.embed(text))
    print(await index.search(await embedder.embed("aab"), 2), await index.len())

    class Broken:
        def get(self, namespace, key):
            raise KeyError(key)
    guest.register_long_store_factory("broken", Broken())
    try:
        await memory.long_store_from_factory("broken").get(Namespace(["x"]), "k")
    except Exception as e:
        print(type(e).__name__, e)


asyncio.run(main())
