"""Exhaustive top-10 search over 100,000 normalised vectors of 384 dimensions: the in-memory
vector index and long store against NumPy's argpartition of M @ q, in the same run, each on
one core; insertion rates from Python; resident bytes per stored vector.

NumPy is a benchmark-only peer (pip install numpy); BLAS is held to one thread. Our search
runs on one worker thread of the asyncio bridge, so its times include one crossing (tens of
microseconds) and the conversion of the query list.
"""
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import asyncio
import gc
import statistics
import time

import numpy as np

from kelvo_agents._native import embed, memory

N, DIM, K, ROUNDS = 100_000, 384, 10, 40


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def insert_all(put, rows):
    """Runs `put(i, row)` for every row, 256 awaitables at a time; answers rows per second."""
    start = time.perf_counter()
    batch = 256
    for lo in range(0, len(rows), batch):
        await asyncio.gather(*(put(i, rows[i]) for i in range(lo, min(lo + batch, len(rows)))))
    return len(rows) / (time.perf_counter() - start)


async def main():
    rng = np.random.default_rng(42)
    M = rng.standard_normal((N, DIM), dtype=np.float32)
    M /= np.linalg.norm(M, axis=1, keepdims=True)
    rows = M.tolist()
    queries = rng.standard_normal((ROUNDS, DIM), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    qlists = queries.tolist()

    gc.collect()
    before = rss_bytes()
    index = embed.in_memory_ann_index(DIM)
    ann_rate = await insert_all(index.upsert, rows)
    gc.collect()
    ann_bytes = (rss_bytes() - before) / N

    gc.collect()
    before = rss_bytes()
    store = memory.in_memory_long_store()
    ns = memory.Namespace(["docs"])
    store_rate = await insert_all(lambda i, row: store.put(ns, f"doc-{i}", i, row), rows)
    gc.collect()
    store_bytes = (rss_bytes() - before) / N

    def numpy_search(q):
        scores = M @ q
        return np.argpartition(scores, -K)[-K:]

    times = {"numpy": [], "ann": [], "long_store": []}
    agree = 0
    for r in range(3):  # warm-up
        numpy_search(queries[r])
        await index.search(qlists[r], K)
        await store.search(ns, K, qlists[r])
    for r in range(ROUNDS):
        t = time.perf_counter()
        top_np = numpy_search(queries[r])
        times["numpy"].append(time.perf_counter() - t)
        t = time.perf_counter()
        hits = await index.search(qlists[r], K)
        times["ann"].append(time.perf_counter() - t)
        t = time.perf_counter()
        await store.search(ns, K, qlists[r])
        times["long_store"].append(time.perf_counter() - t)
        agree += len(set(int(i) for i in top_np) & {i for i, _ in hits})

    med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
    raw = DIM * 4
    print(f"top-{K} over {N} x {DIM} float32, median of {ROUNDS} queries, one core")
    print(f"  numpy argpartition(M @ q)   {med['numpy']:8.2f} ms")
    print(f"  AnnIndex.search             {med['ann']:8.2f} ms   ratio {med['ann'] / med['numpy']:.2f}x numpy")
    print(f"  LongStore.search            {med['long_store']:8.2f} ms   ratio {med['long_store'] / med['numpy']:.2f}x numpy")
    print(f"  top-{K} ids shared with numpy {agree / ROUNDS:.1f} of {K} on average (scores differ in the last bits)")
    print(f"insertion from Python, 256 awaitables at a time: AnnIndex.upsert {ann_rate:,.0f}/s, "
          f"LongStore.put {store_rate:,.0f}/s")
    print(f"resident bytes per stored vector: AnnIndex {ann_bytes:,.0f} ({ann_bytes / raw:.2f}x raw {raw}), "
          f"LongStore {store_bytes:,.0f} ({store_bytes / raw:.2f}x raw)")


asyncio.run(main())
