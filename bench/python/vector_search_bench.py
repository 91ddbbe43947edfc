"""Exhaustive top-10 search over 100,000 normalised vectors of 384 dimensions: the in-memory
vector index and long store against NumPy's argpartition of M @ q, in the same run;
insertion rates from Python; resident bytes per stored vector.

NumPy is a benchmark-only peer (pip install numpy), held to one BLAS thread: it is the
timing peer only. Our results are checked against the definition itself, computed here in
NumPy float32 one component at a time in index order (no BLAS, no fused multiply-add): every
hit's id and score bits, and the stable order, must match.

Our search spreads over the bridge runtime's workers when the collection is large (never
more threads than the process may run on); its times include one crossing (tens of
microseconds) and the conversion of the query list. The scan is repeated on 1, 2, 4 and 8
CPUs, each in a child process pinned to them with sched_setaffinity (what `taskset -c 0-N`
does), NumPy pinned the same way; the 1-CPU row also prints insertion rates and bytes.

  python3 bench/python/vector_search_bench.py           # the table over 1, 2, 4, 8 CPUs
  python3 bench/python/vector_search_bench.py --cpus 2  # one row, on two CPUs
"""
import os
import struct
import subprocess
import sys

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

N, DIM, K, ROUNDS, CHECKED = 100_000, 384, 10, 40, 4


def pinned_row(cpus):
    """Runs one measurement on the first `cpus` CPUs this process may use (before any thread
    of ours exists)."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import asyncio

    asyncio.run(measure(cpus, details=cpus == 1))


def ensure_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "numpy"], check=True)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def insert_all(put, rows):
    """Runs `put(i, row)` for every row, 256 awaitables at a time; answers rows per second."""
    import asyncio
    import time

    start = time.perf_counter()
    batch = 256
    for lo in range(0, len(rows), batch):
        await asyncio.gather(*(put(i, rows[i]) for i in range(lo, min(lo + batch, len(rows)))))
    return len(rows) / (time.perf_counter() - start)


def definition_top_k(np, MT, norms, q, k):
    """Cosine similarity as defined: float32 sums in index order, one rounded product added
    at a time, 0.0 when a norm is zero; then the stable ranking, highest first."""
    q = q.astype(np.float32)
    dot = np.zeros(MT.shape[1], dtype=np.float32)
    qss = np.float32(0)
    for d in range(MT.shape[0]):
        dot += MT[d] * q[d]
        qss = np.float32(qss + q[d] * q[d])
    qn = np.float32(np.sqrt(qss))
    with np.errstate(invalid="ignore", divide="ignore"):
        scores = dot / (norms * qn)
    scores[(norms == 0) | (qn == 0)] = 0
    order = np.argsort(-scores, kind="stable")[:k]
    return [(int(i), bits(float(scores[i]))) for i in order]


def bits(score):
    """The bit pattern of a float32 score widened to a Python float (tells -0.0 from 0.0)."""
    return struct.pack("<d", score)


async def measure(cpus, details):
    import gc
    import statistics
    import time

    import numpy as np

    from kelvo_agents._native import embed, memory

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

    # Our hits against the definition: ids, score bits and order.
    MT = np.ascontiguousarray(M.T)
    ss = np.zeros(N, dtype=np.float32)
    for d in range(DIM):
        ss += MT[d] * MT[d]
    norms = np.sqrt(ss)
    exact = 0
    for r in range(CHECKED):
        want = definition_top_k(np, MT, norms, queries[r], K)
        hits = await index.search(qlists[r], K)
        items = await store.search(ns, K, qlists[r])
        exact += [(i, bits(s)) for i, s in hits] == want and [(int(i.value), bits(i.score)) for i in items] == want

    times = {"numpy": [], "ann": [], "long_store": []}
    for r in range(3):  # warm-up
        numpy_search(queries[r])
        await index.search(qlists[r], K)
        await store.search(ns, K, qlists[r])
    for r in range(ROUNDS):
        t = time.perf_counter()
        numpy_search(queries[r])
        times["numpy"].append(time.perf_counter() - t)
        t = time.perf_counter()
        await index.search(qlists[r], K)
        times["ann"].append(time.perf_counter() - t)
        t = time.perf_counter()
        await store.search(ns, K, qlists[r])
        times["long_store"].append(time.perf_counter() - t)

    med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
    print(f"  {cpus} CPU(s): numpy {med['numpy']:6.2f} ms | AnnIndex.search {med['ann']:6.2f} ms = "
          f"{med['ann'] / med['numpy']:.2f}x numpy | LongStore.search {med['long_store']:6.2f} ms = "
          f"{med['long_store'] / med['numpy']:.2f}x numpy | exact hits {exact}/{CHECKED}", flush=True)
    if details:
        raw = DIM * 4
        print(f"  insertion from Python, 256 awaitables at a time: AnnIndex.upsert {ann_rate:,.0f}/s, "
              f"LongStore.put {store_rate:,.0f}/s")
        print(f"  resident bytes per stored vector: AnnIndex {ann_bytes:,.0f} ({ann_bytes / raw:.2f}x raw {raw}), "
              f"LongStore {store_bytes:,.0f} ({store_bytes / raw:.2f}x raw)")


def main():
    ensure_numpy()
    if "--cpus" in sys.argv:
        pinned_row(int(sys.argv[sys.argv.index("--cpus") + 1]))
        return
    print(f"top-{K} over {N} x {DIM} float32, median of {ROUNDS} queries; NumPy on one BLAS thread; "
          f"exact hits: ids, order and score bits equal to the definition's")
    for cpus in (1, 2, 4, 8):
        if cpus > len(os.sched_getaffinity(0)):
            break
        subprocess.run([sys.executable, __file__, "--cpus", str(cpus)], check=True)


if __name__ == "__main__":
    main()
