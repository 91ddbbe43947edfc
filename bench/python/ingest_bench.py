"""Ingestion of 10,000 chunks of 200 bytes into the in-memory long store: with the native mock
embedder, and with a Python embedder (a registered object whose synchronous `embed` returns a
list), both through the awaitable `ingest`. Prints chunks per second. Also the recursive
splitter from Python on 1 MB and 10 MB of text (chunk 1000, overlap 200): MB/s and the time
ratio.
"""
import asyncio
import random
import time

from kelvo_agents._native import embed, guest, ingest, memory

N, SIZE = 10_000, 200


def prose(n_bytes):
    words = ["the", "engine", "splits", "text", "into", "chunks", "quickly", "memory", "vectors"]
    rng = random.Random(7)
    parts, total, k = [], 0, 0
    while total < n_bytes:
        s = " ".join(rng.choice(words) for _ in range(6 + rng.randrange(12))) + ". "
        k += 1
        if k % 5 == 0:
            s += "\n\n" if k % 15 == 0 else "\n"
        parts.append(s)
        total += len(s)
    return "".join(parts)


class PyEmbedder:
    dim = 16

    def embed(self, text):
        h = hash(text)
        return [((h >> i) & 0xFF) / 255.0 for i in range(16)]


async def rate(embedder, chunks):
    store = memory.in_memory_long_store()
    start = time.perf_counter()
    n = await ingest.ingest(store, memory.Namespace(["b"]), embedder, chunks)
    assert n == len(chunks)
    return n / (time.perf_counter() - start)


async def main():
    text = prose(N * SIZE)
    chunks = [ingest.Document(f"c{i}", text[i * SIZE:(i + 1) * SIZE]) for i in range(N)]
    print(f"ingest, mock embedder:   {await rate(embed.mock_embedder(384), chunks):10.0f} chunks/s")
    guest.register_embedder_factory("bench", PyEmbedder())
    print(f"ingest, Python embedder: {await rate(embed.embedder_from_factory('bench'), chunks):10.0f} chunks/s")

    splitter = ingest.recursive_character_splitter(1000, 200)
    times = {}
    for mb in (1, 10):
        doc = ingest.Document("d", prose(mb << 20))
        best = min(_timed(splitter.split, doc) for _ in range(3))
        times[mb] = best
        print(f"recursive split {mb:2d} MB: {mb / best:8.1f} MB/s")
    print(f"time ratio 10 MB / 1 MB: {times[10] / times[1]:.1f}")


def _timed(fn, arg):
    t0 = time.perf_counter()
    fn(arg)
    return time.perf_counter() - t0


asyncio.run(main())
