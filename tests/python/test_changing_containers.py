"""A container handed to the engine may change while the engine reads it: an item's __float__,
__index__ or __eq__ (or a sequence's __iter__) empties the list or dict it sits in. Every reader
takes the container as it was when the call began, and the interpreter survives.

Each case runs in a child interpreter, since the fault is a crash, under the debug allocator
(freed memory is overwritten, so a read of it fails at once), and once more with plain values
as the control: both must end normally and print the same.
"""
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = '''
import asyncio, gc, operator
from kelvo_agents import _native as n

HOSTILE = {hostile}


class FloatSub(float):
    """Returned by __float__: the interpreter then reads the type of the object converted."""


class Empties:
    """A number whose conversion first empties `home`, the container it sits in; afterwards
    nothing else holds it."""

    def __init__(self, value):
        self.value, self.home = value, None

    def __float__(self):
        self.home.clear()
        return FloatSub(self.value)

    def __index__(self):
        self.home.clear()
        return int(self.value)


def fresh(v):
    return v * 1.0 if isinstance(v, float) else v + 0


def numbers(values, at=1):
    """A new list of `values`; when hostile, the item at `at` empties the list."""
    out = [fresh(v) for v in values]
    if HOSTILE:
        out[at] = Empties(values[at])
        out[at].home = out
    return out


def number_in(home, value):
    """`value`, or when hostile one that empties `home` (a list or dict) when converted."""
    if not HOSTILE:
        return fresh(value)
    e = Empties(value)
    e.home = home
    return e


def mapping_in(home, value):
    """The dict `value`, or when hostile a copy whose round trip through json.dumps empties
    `home`."""
    if not HOSTILE:
        return dict(value)
    m = ItemsEmpty(value)
    m.home = home
    return m


class Colliding:
    """A dict key with the hash of "id" whose comparison empties `home`."""

    def __init__(self, home):
        self.home = home

    def __hash__(self):
        return hash("id")

    def __eq__(self, other):
        self.home.clear()
        return False


class ItemsEmpty(dict):
    """A dict that is not plain JSON (a subclass), so that it takes the round trip through
    json.dumps, which asks its items(): they first empty `home`."""

    def items(self):
        self.home.clear()
        return super().items()


class EmptiesOnIter:
    """A sequence of texts whose iteration first empties `home`."""

    def __init__(self, home, texts):
        self.home, self.texts = home, texts

    def __len__(self):
        return len(self.texts)

    def __getitem__(self, i):
        return self.texts[i]

    def __iter__(self):
        self.home.clear()
        return iter(self.texts)


class Grows(EmptiesOnIter):
    """A sequence whose iteration adds another such entry to the dict `home`."""

    def __iter__(self):
        if len(self.home) < 1000:
            self.home[f"k{{len(self.home)}}"] = Grows(self.home, self.texts)
        return iter(self.texts)


async def main():
{body}

asyncio.run(main())
'''

# Each body prints what the call gave; `numbers`, `number_in` and the classes above make the
# hostile containers, or plain ones for the control.
CASES = {
    "stt.audio_pcm samples": """
        print(type(n.stt.audio_pcm(numbers([0.5, 0.25, 0.125, 1.0]), 16000, 1)).__name__)
    """,
    "Vad.is_speech frame": """
        print(n.voice_extras.energy_vad().is_speech(numbers([0.5, 0.25, 0.125, 1.0]), 16000))
    """,
    "Diarizer.diarize samples": """
        spans = await n.voice_extras.mock_diarizer(0.0001).diarize(numbers([0.5, 0.25, 0.125, 1.0]), 16000)
        print(len(spans))
    """,
    "KvCache.put value": """
        cache = n.ingest.in_memory_kv_cache()
        await cache.put("k", numbers([0.5, 0.25, 0.125, 1.0]))
        print(await cache.get("k"))
    """,
    "AnnIndex.upsert vector": """
        index = n.embed.in_memory_ann_index(4)
        await index.upsert(1, numbers([0.5, 0.25, 0.125, 1.0]))
        print(await index.search([0.5, 0.25, 0.125, 1.0], 1))
    """,
    "AnnIndex.search query": """
        index = n.embed.in_memory_ann_index(4)
        await index.upsert(1, [1.0, 0.0, 0.0, 0.0])
        print(await index.search(numbers([0.5, 0.25, 0.125, 1.0]), 1))
    """,
    "LongStore.put embedding": """
        store, ns = n.memory.in_memory_long_store(), n.memory.Namespace(["a"])
        await store.put(ns, "k", {"v": 1}, embedding=numbers([0.5, 0.25, 0.125, 1.0]))
        print(await store.search(ns, 1, [0.5, 0.25, 0.125, 1.0]))
    """,
    "ensemble_retriever weights": """
        members = [n.retriever.bm25_retriever([]) for _ in range(4)]
        print(n.retriever.ensemble_retriever(members, 3, weights=numbers([0.5, 0.25, 0.125, 1.0])))
    """,
    "Sandbox.write_file data": """
        box = await n.sandbox.SandboxClient.local_default().create(n.sandbox.SandboxProfile.PythonOnly)
        await box.write_file("f", numbers([1, 2, 3, 255]))
        print(await box.read_file("f"))
    """,
    "Python embedder result": """
        class Target:
            def embed(self, text):
                return numbers([0.5, 0.25, 0.125, 1.0])
        n.guest.register_embedder_factory("e", Target())
        print(await n.embed.embedder_from_factory("e").embed("x"))
    """,
    "Python ANN index hits": """
        class Target:
            def search(self, query, top_k):
                hits = [(1000, 0.5), None, (1002, 0.125)]
                hits[1] = (number_in(hits, 1001), 0.25)
                return hits
        n.guest.register_ann_index_factory("ix", Target())
        print(await n.embed.ann_index_from_factory("ix").search([1.0], 3))
    """,
    "parent_document_retriever nested sequence": """
        docs = [n.retriever.Document(str(i), "text") for i in range(3)]
        mappings = [(docs[0], ["c0"]), None, (docs[2], ["c2"])]
        mappings[1] = (docs[1], EmptiesOnIter(mappings, ["c1"]) if HOSTILE else ["c1"])
        print(n.retriever.parent_document_retriever(n.retriever.bm25_retriever([]), mappings))
    """,
    "composite_persona_strategy layer weight": """
        layers = [(n.persona.static_persona_strategy("p"), 0.5), None, (n.persona.static_persona_strategy("p"), 0.25)]
        layers[1] = (n.persona.static_persona_strategy("p"), number_in(layers, 0.25))
        print(n.persona.composite_persona_strategy(layers))
    """,
    "tts_piper voice dicts": """
        voices = [{"id": "a", "onnx_path": "a.onnx", "config_path": "a.json"}]
        voices.append({Colliding(voices) if HOSTILE else "x": 0, "id": "b", "onnx_path": "b.onnx",
                       "config_path": "b.json"})
        voices.append({"id": "c", "onnx_path": "c.onnx", "config_path": "c.json"})
        print(n.tts.tts_piper(voices).backend_kind())
    """,
    "big_five_persona_strategy score": """
        scores = {"openness": 0.5}
        scores["conscientiousness"] = number_in(scores, 0.25)
        try:
            n.persona.big_five_persona_strategy(scores)
        except NotImplementedError as e:
            print("NotImplementedError", e)
    """,
    "constructor keyword value": """
        # A caller that keeps the keyword dict it passes (methodcaller does) can change it.
        call = operator.methodcaller("__call__", source_id="s", text="t", score=0.0, estimated_tokens=3)
        kwargs = next(o for o in gc.get_referents(call) if isinstance(o, dict))
        kwargs["score"] = number_in(kwargs, 0.5)
        print(call(n.core.MemoryChunk))
    """,
    "JSON value nested round trip": """
        meta = {"a": [1]}
        meta["b"] = mapping_in(meta, {"x": 2})
        meta["c"] = [3]
        print(n.ingest.Document("i", "t", meta).metadata)
    """,
    "capability_match_router map values": """
        caps = {"a": ["x"]}
        caps["b"] = Grows(caps, ["y"]) if HOSTILE else ["y"]
        before = len(caps)
        print(n.org.capability_match_router(caps), len(caps) - before <= 1)
    """,
}


def run_case(body, hostile, env):
    code = PRELUDE.format(hostile=hostile, body=textwrap.indent(textwrap.dedent(body).strip(), "    "))
    env = dict(env)
    # Under the sanitizer the interpreter's objects come from malloc, where it watches them.
    env["PYTHONMALLOC"] = "malloc" if SANITIZED else "debug"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_a_container_changed_by_its_items_is_read_as_it_was(body, package_env):
    control = run_case(body, False, package_env)
    assert control.returncode == 0, control.stderr
    hostile = run_case(body, True, package_env)
    assert hostile.returncode == 0, hostile.stderr[-3000:]
    assert hostile.stdout == control.stdout
