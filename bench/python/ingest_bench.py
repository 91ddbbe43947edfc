"""Ingestion of 10,000 chunks of 200 bytes into the in-memory long store: with the native mock
embedder, and with a Python embedder (a registered object whose synchronous `embed` returns a
list), both through the awaitable `ingest`. Prints chunks per second.

Also the recursive splitter from Python on 1 MB and 10 MB of prose (chunk 1000, overlap 200,
a document in, chunk documents out), in rounds that take each size in turn, best of each:
  - MB/s and the 10 MB / 1 MB time ratio (the same cost per byte gives 10);
  - beside langchain-text-splitters at 10 MB, in the same run, with the same separators:
    RecursiveCharacterTextSplitter.split_documents (a document in, documents out, like ours)
    and split_text (strings only). A benchmark-only peer, installed with pip when missing;
  - the floor of the memory: the same text cut into Python strings of 1,000 characters every
    800 (about the bytes the chunks hold), with its own 10 MB / 1 MB ratio;
  - the same ratio with the caches emptied before each split (a 96 MB write), which shows
    what the warm 1 MB case owes to the cache rather than to the splitter.
"""
import asyncio
import random
import sys
import time

from kelvo_agents._native import embed, guest, ingest, memory
from peers import ensure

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

    split_figures()


def best_of(rounds, cases):
    """cases: name -> (fn, arg). Rounds take every case in turn; the best time of each."""
    best = {name: float("inf") for name in cases}
    for _ in range(rounds):
        for name, (fn, arg) in cases.items():
            best[name] = min(best[name], _timed(fn, arg))
    return best


def split_figures():
    ensure("langchain_text_splitters", "langchain-text-splitters")
    from langchain_core.documents import Document as LcDocument
    from langchain_text_splitters import RecursiveCharacterTextSplitter

    splitter = ingest.recursive_character_splitter(1000, 200)
    texts = {mb: prose(mb << 20) for mb in (1, 10)}
    docs = {mb: ingest.Document("d", t) for mb, t in texts.items()}

    def floor(text):
        return [text[i:i + 1000] for i in range(0, len(text), 800)]

    cases = {f"ours {mb}": (splitter.split, docs[mb]) for mb in (1, 10)}
    cases.update({f"floor {mb}": (floor, texts[mb]) for mb in (1, 10)})
    best = best_of(7, cases)
    for mb in (1, 10):
        print(f"recursive split {mb:2d} MB: {mb / best[f'ours {mb}']:8.1f} MB/s")
    print(f"time ratio 10 MB / 1 MB: {best['ours 10'] / best['ours 1']:.2f} "
          f"(floor, strings of the chunks' size: {best['floor 10'] / best['floor 1']:.2f})")

    junk = bytearray(96 << 20)
    cold = {1: float("inf"), 10: float("inf")}
    for _ in range(5):
        for mb in (1, 10):
            junk[::64] = b"x" * (len(junk) // 64)
            t0 = time.perf_counter()
            out = splitter.split(docs[mb])
            cold[mb] = min(cold[mb], time.perf_counter() - t0)
            del out
    print(f"time ratio 10 MB / 1 MB with the caches emptied before each split: {cold[10] / cold[1]:.2f}")

    peer = RecursiveCharacterTextSplitter(chunk_size=1000, chunk_overlap=200, separators=["\n\n", "\n", ". ", " ", ""])
    lc_doc = [LcDocument(page_content=texts[10], metadata={})]
    lc = best_of(3, {"documents": (peer.split_documents, lc_doc), "text": (peer.split_text, texts[10])})
    print(f"langchain-text-splitters at 10 MB: split_documents {lc['documents'] * 1e3:.0f} ms "
          f"({lc['documents'] / best['ours 10']:.1f}x ours), split_text {lc['text'] * 1e3:.0f} ms "
          f"({lc['text'] / best['ours 10']:.1f}x ours)")


def _timed(fn, arg):
    t0 = time.perf_counter()
    fn(arg)
    return time.perf_counter() - t0


asyncio.run(main())
