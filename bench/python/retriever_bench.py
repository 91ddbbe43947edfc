"""BM25 from Python: building the index over 10,000 and 100,000 short documents and top-10
queries, beside bm25s and rank_bm25 in the same run on the same corpus; the vector
retriever's top-10 over 100,000 x 384 beside NumPy.

bm25s, rank_bm25 and NumPy are benchmark-only peers, installed with pip when missing. The
corpus is made here: pseudo-words drawn by a Zipf law, 5 to 15 per document, with capitals
and punctuation. Our query times include the awaitable (the retrieval finishes on the calling
thread, so there is no thread hop); bm25s's include tokenizing the query, as a caller would.
Build times: ours from a list of retriever Documents already made (the time to make them is
printed apart), bm25s's and rank_bm25's from the texts, tokenizing included.
"""
import os
import sys

from peers import ensure

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"


np = ensure("numpy", "numpy")
bm25s = ensure("bm25s", "bm25s")
rank_bm25 = ensure("rank_bm25", "rank_bm25")

import asyncio
import gc
import random
import statistics
import time

from kelvo_agents._native import embed, memory, retriever as R

VOCABULARY, K = 30_000, 10


def make_corpus(n, rng):
    words = []
    for r in range(1, VOCABULARY + 1):
        x, w = r * 2654435761 % 1_000_003, ""
        while len(w) < 3 or x:
            w += chr(ord("a") + x % 26)
            x //= 26
        words.append(w)
    weights = [1.0 / r for r in range(1, VOCABULARY + 1)]
    drawn = iter(rng.choices(words, weights, k=n * 16))
    texts = []
    for _ in range(n):
        ws = [next(drawn) for _ in range(rng.randint(5, 15))]
        ws[0] = ws[0].capitalize()
        texts.append("".join(w + (", " if rng.random() < 0.17 else " ") for w in ws[:-1]) + ws[-1] + ".")
    queries = [" ".join([rng.choices(words[:2000], weights[:2000])[0], rng.choices(words, weights)[0],
                         words[100 + rng.randrange(5000)]]) for _ in range(200)]
    return texts, queries


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def median_us(fn, queries):
    times = []
    for q in queries:
        t = time.perf_counter()
        fn(q)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


async def bm25_section(n, rng):
    texts, queries = make_corpus(n, rng)
    docs, make_s = timed(lambda: [R.Document(f"doc-{i}", t) for i, t in enumerate(texts)])
    ours, ours_s = timed(lambda: R.bm25_retriever(docs, top_k=K))

    def build_bm25s():
        index = bm25s.BM25()
        index.index(bm25s.tokenize(texts, stopwords=None, show_progress=False), show_progress=False)
        return index

    peer, peer_s = timed(build_bm25s)
    rank, rank_s = timed(lambda: rank_bm25.BM25Okapi([t.lower().split() for t in texts]))

    loop_times = []
    for q in queries[:3]:
        await ours.retrieve(q)
    for q in queries:
        t = time.perf_counter()
        await ours.retrieve(q)
        loop_times.append(time.perf_counter() - t)
    ours_us = statistics.median(loop_times) * 1e6
    peer_us = median_us(lambda q: peer.retrieve(bm25s.tokenize([q], stopwords=None, show_progress=False),
                                                k=K, show_progress=False, n_threads=1), queries)
    rank_queries = queries[: max(5, 200_000 // n)]
    rank_us = median_us(lambda q: np.argpartition(rank.get_scores(q.lower().split()), -K)[-K:], rank_queries)
    print(f"BM25 over {n:,} documents (mean {sum(len(t.split()) for t in texts) / n:.1f} words), top-{K}")
    print(f"  build   ours {ours_s * 1e3:8.1f} ms (+{make_s * 1e3:.0f} ms making the Documents)   "
          f"bm25s {peer_s * 1e3:8.1f} ms   rank_bm25 {rank_s * 1e3:8.1f} ms   ours/bm25s {ours_s / peer_s:.2f}x")
    print(f"  query   ours {ours_us:8.1f} us   bm25s {peer_us:8.1f} us   rank_bm25 {rank_us:10.1f} us   "
          f"bm25s/ours {peer_us / ours_us:.1f}x   rank_bm25/ours {rank_us / ours_us:.0f}x (median of "
          f"{len(queries)}, rank_bm25 {len(rank_queries)})")
    return ours_s


async def vector_section(rng):
    n, dim = 100_000, 384
    g = np.random.default_rng(42)
    M = g.standard_normal((n, dim), dtype=np.float32)
    M /= np.linalg.norm(M, axis=1, keepdims=True)
    store, ns = memory.in_memory_long_store(), memory.Namespace(["docs"])
    rows = M.tolist()
    for lo in range(0, n, 256):
        await asyncio.gather(*(store.put(ns, f"doc-{i}", {"text": f"t{i}"}, rows[i]) for i in range(lo, min(lo + 256, n))))
    queries = g.standard_normal((40, dim), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    table = {f"q{i}": q.tolist() for i, q in enumerate(queries)}

    class TableEmbedder:
        def dim(self):
            return dim

        def embed(self, text):
            return table[text]

    from kelvo_agents._native import guest
    guest.register_embedder_factory("bench-table", TableEmbedder())
    vr = R.vector_retriever(store, embed.embedder_from_factory("bench-table"), ns, K)
    for i in range(3):
        await vr.retrieve(f"q{i}")
    ours = []
    for i in range(len(queries)):
        t = time.perf_counter()
        await vr.retrieve(f"q{i}")
        ours.append(time.perf_counter() - t)
    np_us = median_us(lambda q: np.argpartition(M @ q, -K)[-K:], list(queries))
    ours_us = statistics.median(ours) * 1e6
    print(f"vector retriever top-{K} over {n:,} x {dim} (query embedding by a Python table embedder)")
    print(f"  ours {ours_us:8.1f} us   numpy argpartition(M @ q) {np_us:8.1f} us   ratio {ours_us / np_us:.2f}x numpy")


async def main():
    rng = random.Random(42)
    small = await bm25_section(10_000, rng)
    large = await bm25_section(100_000, rng)
    print(f"  build growth 10k -> 100k: {large / small:.1f}x")
    await vector_section(rng)


asyncio.run(main())
