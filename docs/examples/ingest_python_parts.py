"""A loader, a splitter and an embedding cache written in Python, in a pipeline."""
import asyncio

from kelvo_agents._native import embed, guest, ingest, memory

Document = ingest.Document


class Tickets:
    """Any iterable of ingest Documents will do; an `async def load` is awaited."""

    async def load(self):
        return [Document("t1", "Login fails | Reset the password"), Document("t2", "Slow page | Clear the cache")]


class PipeSplitter:
    """Called once per document, synchronously; must return Documents."""

    def split(self, doc):
        return [Document(f"{doc.id}#{i}", part.strip(), doc.metadata) for i, part in enumerate(doc.text.split("|"))]


class DictCache:
    def __init__(self):
        self.entries = {}

    def get(self, key):
        return self.entries.get(key)

    def put(self, key, vector):
        self.entries[key] = vector


async def main():
    cache = DictCache()
    guest.register_loader_factory("tickets", Tickets())
    guest.register_splitter_factory("pipes", PipeSplitter())
    guest.register_kv_cache_factory("dict", cache)

    store = memory.in_memory_long_store()
    run = (
        ingest.IngestPipeline()
        .loader(ingest.loader_from_factory("tickets"))
        .splitter(ingest.splitter_from_factory("pipes"))
        .embedder(embed.mock_embedder(8))
        .cache(ingest.kv_cache_from_factory("dict"))
        .long_store(store)
        .build()
    )
    print(await run.call(None))
    print(sorted(i.key for i in await store.search(memory.Namespace([]), 10)))
    # One entry per chunk text, under "{model_id}:{hash}"; a second run is served from them.
    print(len(cache.entries), all(k.startswith("default:") for k in cache.entries))

    # A splitter that fails makes the run fail: no chunks is never mistaken for an answer.
    class Broken:
        def split(self, doc):
            raise ValueError("cannot split " + doc.id)

    guest.register_splitter_factory("broken", Broken())
    broken = ingest.splitter_from_factory("broken")
    try:
        broken.split(Document("t1", "x"))
    except Exception as e:
        print(type(e).__name__, e)


asyncio.run(main())
