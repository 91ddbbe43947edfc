"""BM25 over an in-memory corpus: documents, retrieval, scores, and the retriever as a
callable inside a pipeline."""
import asyncio

from kelvo_agents._native import callable as kc, retriever as R

Document = R.Document


async def main():
    docs = [
        Document("a", "The cat sat on the mat.", {"source": "a.md"}),
        Document("b", "A dog ran after the ball."),
        Document("c", "Cats, cats and a cat!"),
        Document("d", "...punctuation only..."),
    ]
    bm25 = R.bm25_retriever(docs, top_k=5)
    hits = await bm25.retrieve("cat")
    print(hits)
    print(hits[1].metadata, hits[1].page_content == hits[1].text)

    # A query word given twice counts twice; case and punctuation do not matter.
    twice = await bm25.retrieve("CAT! cat")
    print([h.score == 2 * once.score for h, once in zip(twice, hits)])
    print(await bm25.retrieve("?!"))

    # As a Callable: the input is {"query": str} or a bare string, the output a list of dicts.
    search = bm25.as_callable()
    print(search.label, await search.call({"query": "dog"}))
    builder = kc.Pipeline.from_(search)
    builder.then(kc.lambda_(lambda found, ctx: [d["id"] for d in found], "ids"))
    pipeline = builder.build()
    print(await pipeline.call("cat"))


asyncio.run(main())
