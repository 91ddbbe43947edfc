"""Retrievers built on retrievers: ensemble fusion, multi-query, self-query filters, parent
documents, time weighting and compression."""
import asyncio
import time

from kelvo_agents._native import guest, retriever as R

Document = R.Document


class Fixed:
    """A Python retriever answering fixed documents, recording the queries it gets."""

    def __init__(self, docs):
        self.docs, self.queries = docs, []

    def retrieve(self, query):
        self.queries.append(query)
        return self.docs


def python_retriever(key, target):
    guest.register_retriever_factory(key, target)
    return R.retriever_from_factory(key)


async def main():
    # Reciprocal rank fusion: rank r in a member's list adds 1 / (60 + r + 1).
    first = python_retriever("first", Fixed([Document("a", "alpha"), Document("b", "beta")]))
    second = python_retriever("second", Fixed([{"id": "b", "text": "beta"}, {"id": "c", "text": "gamma"}]))
    fused = await R.ensemble_retriever([first, second]).retrieve("q")
    print([(d.id, round(d.score, 5)) for d in fused])

    # Multi-query: the query, then the query with each variant; each document once, at its best.
    recorder = Fixed([Document("a", "alpha", score=0.4)])
    await R.multi_query_retriever(python_retriever("mq", recorder)).retrieve("cats")
    print(recorder.queries)

    # Self-query: key:value words become metadata conditions on string values.
    tagged = python_retriever("tagged", Fixed([
        Document("x", "cats purr", {"year": "2020", "status": "open"}),
        Document("y", "cats purr", {"year": 2020, "status": "open"}),
        Document("z", "cats purr", {"year": "2020", "status": "closed"}),
    ]))
    print([d.id for d in await R.self_query_retriever(tagged).retrieve("year:2020 status:open cats")])

    # Parent documents: small chunks are searched, their parents returned, once each.
    chunks = R.bm25_retriever([Document("p1#0", "the cat sat"), Document("p1#1", "cats purr"),
                               Document("p2#0", "a dog ran"), Document("stray", "a cat")])
    parents = R.parent_document_retriever(chunks, [
        (Document("p1", "The cat sat. Cats purr."), ["p1#0", "p1#1"]),
        (Document("p2", "A dog ran."), ["p2#0"]),
    ])
    print([(d.id, d.text) for d in await parents.retrieve("cat dog")])

    # Time weighting: scores decay with the age of metadata "ts_ms" (0.01 per hour by default).
    now = int(time.time() * 1000)
    dated = python_retriever("dated", Fixed([
        Document("day-old", "t", {"ts_ms": now - 24 * 3_600_000}, 1.0),
        Document("undated", "t", None, 0.9),
        Document("fresh", "t", {"ts_ms": now}, 0.8),
    ]))
    print([(d.id, round(d.score, 3)) for d in await R.time_weighted_retriever(dated).retrieve("q")])

    # Compression: only the sentences that mention a query word stay.
    body = python_retriever("body", Fixed([Document("doc", "The cat sat. A dog ran. Cats purr.")]))
    compressed = R.contextual_compression_retriever(body)
    for query in ("cat", "dog", "bird"):
        print(query, [d.text for d in await compressed.retrieve(query)])


asyncio.run(main())
