"""Recipe: a folder of files, an ingestion pipeline, BM25, vector and ensemble retrieval over
the chunks, and an agent turn that answers from what was retrieved."""
import asyncio
import math
import os
import pathlib
import re
import tempfile

from kelvo_agents._native import agent, embed, guest, ingest, memory, retriever as R

FILES = {
    "returns.md": "# Returns\nReturns are free for 30 days.\n# Refunds\nRefunds reach your card within five days.\n",
    "shipping.md": "# Shipping\nOrders ship within two days.\n# Abroad\nParcels abroad take a week.\n",
    "care.txt": "Descale the kettle every month.\n",
}


class WordEmbedder:
    """Stands in for an embedding model: each word lands in one of 64 buckets."""

    dim = 64

    def embed(self, text):
        vec = [0.0] * self.dim
        for word in re.findall(r"[a-z]+", text.lower()):
            vec[sum(map(ord, word)) % self.dim] += 1.0
        norm = math.sqrt(sum(x * x for x in vec)) or 1.0
        return [x / norm for x in vec]


class Knowledge:
    """The agent's memory strategy: recalls, for each turn, what the retriever finds."""

    def __init__(self, search):
        self.search = search

    async def retrieve(self, ctx, budget):
        found = await self.search.retrieve(ctx["turn"]["user"])
        for d in found:
            print(f"  recalled {d.id} ({d.score:.4f}): {d.text.strip()!r}")
        return [{"source_id": d.id, "text": d.text, "score": d.score,
                 "estimated_tokens": (len(d.text) + 3) // 4} for d in found]

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


class Prompt:
    def render(self, ctx, budget):
        return {"system_prompt": "Answer from the notes that follow.", "estimated_tokens": 8}


async def main(folder):
    # 1. The folder's files, in a fixed order, read by one loader and cut by two splitters:
    #    markdown sections first, then pieces of at most 60 characters.
    paths = sorted(str(p) for p in folder.iterdir() if p.suffix in (".md", ".txt"))
    loader = ingest.text_loader(paths)
    sections = ingest.markdown_header_splitter()
    pieces = ingest.recursive_character_splitter(60, 0)

    # 2. The ingestion pipeline embeds every chunk and writes it into a long store.
    guest.register_embedder_factory("words", WordEmbedder())
    embedder = embed.embedder_from_factory("words")
    store = memory.in_memory_long_store()
    kb = memory.Namespace(["kb"])
    run = (ingest.IngestPipeline().loader(loader).splitter(sections).splitter(pieces)
           .embedder(embedder).long_store(store).namespace(kb).build())
    print(await run.call(None))

    # 3. BM25 indexes documents it holds in memory, and the retriever has a Document class of
    #    its own: load and split the same way, then turn each ingest Document into one.
    chunks = pieces.split_all(sections.split_all(await loader.load()))
    docs = [R.Document(c.id, c.text, c.metadata) for c in chunks]
    print([d.id for d in docs])

    bm25 = R.bm25_retriever(docs, top_k=3)
    vectors = R.vector_retriever(store, embedder, kb, 3)  # reads what the pipeline wrote
    both = R.ensemble_retriever([bm25, vectors], top_k=2)
    question = "How many days do refunds take?"
    for name, r in (("bm25", bm25), ("vector", vectors), ("ensemble", both)):
        print(name, [d.id for d in await r.retrieve(question)])

    # 4. An agent turn: the memory strategy recalls through the ensemble, and the turn packs
    #    the recalled texts into the system message after the instructions.
    guest.register_strategy_factory("instruction", "kb", Prompt())
    guest.register_strategy_factory("memory", "kb", Knowledge(both))
    guest.register_strategy_factory("skill", "kb", Knowledge(both))
    bot = agent.Agent.from_spec(agent.AgentSpec("support", "mock-model"), "kb", "kb", "kb")
    print("turn:", question)
    print((await bot.run_turn(question)).text)


with tempfile.TemporaryDirectory() as tmp:
    os.chdir(tmp)  # relative paths, so the chunk ids read "notes/returns.md#..."
    folder = pathlib.Path("notes")
    folder.mkdir()
    for name, text in FILES.items():
        (folder / name).write_text(text)
    asyncio.run(main(folder))
