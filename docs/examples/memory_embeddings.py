"""Embedders and the vector index: the deterministic mock embedder, exact cosine search, and
semantic search over a long store."""
import asyncio

from kelvo_agents._native import embed, memory

Namespace = memory.Namespace


async def main():
    index = embed.in_memory_ann_index(3)
    await index.upsert(1, [1, 0, 0])
    await index.upsert(2, [0, 1, 0])
    print(await index.search([1, 0, 0], 5), await index.len())

    embedder = embed.mock_embedder(16)
    print(embedder, await embedder.embed("same text") == await embedder.embed("same text"))

    notes = ["the cat sat on the mat", "stock prices fell sharply", "a cat chased the mouse"]
    vectors = await embedder.embed_batch(notes)
    store = memory.in_memory_long_store()
    for i, (note, vector) in enumerate(zip(notes, vectors)):
        await store.put(Namespace(["notes"]), f"n{i}", {"text": note}, vector)
    query = await embedder.embed("the cat sat on the mat")
    best = (await store.search(Namespace(["notes"]), 1, query))[0]
    print(best.key, best.value["text"], round(best.score, 3))

    try:
        await index.upsert(3, [1, 0])
    except Exception as e:
        print(type(e).__name__, e)


asyncio.run(main())
